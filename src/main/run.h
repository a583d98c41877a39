#pragma once

namespace pathgauge {

// The whole program: parse, build and start the tracer, redraw every 200 ms until SIGINT or
// SIGTERM, stop. Returns the exit status of a run that ends early (bad command line, help, no
// target, a failed NewTracer or Start); an orderly stop ends the process itself with status 0.
int Run(int argc, char** argv);

}  // namespace pathgauge
