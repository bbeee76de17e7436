/*
 * Holds the run's worker count and switches stdout batching: the -j option stores its number
 * through SetJobs during the parse, and Jobs reads it later, falling back to the hardware when it
 * is 0.
 */
#include "vesk_pool.h"

#include <algorithm>

namespace vesk {

namespace {

unsigned g_jobs = 0;

}  // namespace

unsigned Jobs() {
    if (g_jobs != 0) return g_jobs;
    unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when unknown, which becomes 1 here; 16 threads give 8.
    return std::clamp(hardware, 1u, kMaxDefaultJobs);
}

void SetJobs(unsigned jobs) { g_jobs = jobs; }

OutputBatch::OutputBatch() : was_(Out().batch) { Out().batch = true; }

OutputBatch::~OutputBatch() {
    Out().batch = was_;
    Out().Flush();
}

void AddJobsOption(CLI::App* command) {
    command
        ->add_option_function<unsigned>(
            "-j,--jobs", [](const unsigned& n) { SetJobs(n); },
            "Files worked on at once (default: the hardware threads, at most 8; 1: one after the other)")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u).description(""));
}

}  // namespace vesk
