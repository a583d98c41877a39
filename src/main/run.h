#pragma once

namespace pathgauge {

// The whole program: parse, build and start the tracer, redraw every 200 ms until SIGINT or
// SIGTERM, stop. Returns the exit status of a run that ends early (bad command line, help, no
// target, a failed NewTracer or Start); an orderly stop ends the process itself with status 0.
int Run(int argc, char** argv);

struct TracerDeps;
// The same with the tracer's seams given, so tests can run the loop without the system's socket,
// resolver or rights.
int Run(int argc, char** argv, TracerDeps deps);

}  // namespace pathgauge
