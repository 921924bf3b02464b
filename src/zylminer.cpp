#include <cstdio>

#include "zylminer.h"

#ifndef ZYL_NO_MAIN
int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    printf("Welcome to Zylminer v%s\n", "0.3.4");
    return 0;
}
#endif
