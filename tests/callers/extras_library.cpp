// SPDX-License-Identifier: Apache-2.0
// A second library of the namespace, libzorcam_custom.extras.so: what it defines is not the
// log manager's to provide.
namespace ZIZuz {
struct CustomLogExtras {
    static void flushDetails();
};

void CustomLogExtras::flushDetails() {}
}  // namespace ZIZuz
