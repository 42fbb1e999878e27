// qorhb-store-layout: prints the layout of the shared document store's
// segment (offsets and sizes in bytes, states and lock numbers), one
// "name value" a line, for tools that read a running store from outside.
#include <cstdio>

#include "transform/XDocCache.h"

int main() {
    std::fputs(store_segment_layout().c_str(), stdout);
    return 0;
}
