/*
 * Runs the shared tunnel program as its kHushlink variant.
 */
#include "tunnel/program_main.h"

int main(int argc, char** argv) { return hl::tunnelProgramMain(hl::Variant::kHushlink, argc, argv); }
