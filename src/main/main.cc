#include "main/run.h"

int main(int argc, char** argv) { return pathgauge::Run(argc, argv); }
