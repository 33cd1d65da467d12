#include "CustomLogManager.h"

int main() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("parent", "subproject works", "Parent");
    return 0;
}
