# SPDX-License-Identifier: Apache-2.0
"""`python3 -m zorcam_callers`, and the entry of the platform build's check-callers binary."""

import sys

from zorcam_callers.cli import main

sys.exit(main())
