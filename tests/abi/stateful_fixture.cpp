// A library that breaks the binary contract on purpose, to show that the check rejects it:
// writable data and a constructor of its own, and a RUNPATH with an empty entry.
int fixtureLoads = 7;

__attribute__((constructor)) static void countLoad() {
    ++fixtureLoads;
}

__attribute__((visibility("default"))) int fixtureLoadCount() {
    return fixtureLoads;
}
