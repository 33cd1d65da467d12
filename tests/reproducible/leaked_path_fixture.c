// SPDX-License-Identifier: Apache-2.0
// Built with debug information and without the path mapping, so its debug information names
// this file and the build directory by their absolute paths: what the path check must reject.
int zorcam_leaked_path_fixture(void) {
    return 0;
}
