# SPDX-License-Identifier: Apache-2.0
# The interpreter of the Python checks (check-callers, the ABI check), which use the standard
# library only: the system one where there is one, since the first python3 on PATH may be
# another.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python 3 interpreter")
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)
