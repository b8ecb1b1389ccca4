// A library the module tests load as "testmod.dll".
extern "C" __attribute__((visibility("default"))) int testmod_answer() {
    return 42;
}
