#pragma once

#include "load_client.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tickwell::load {

// tws-sim's last sequence number of each instrument, by instrument number.
using FinalSeqs = std::map<std::size_t, double>;

// Reads tws-sim's "final <symbol> <seq> <stamp>" lines from standard input up to a line
// "end" or the end of input; other lines are ignored.
FinalSeqs read_final_lines();

// The figures of a finished run, one "name value..." line each: rates, latency, latency
// beyond the batch window, and the comparison of every client's newest values with `finals`
// (when there are any). Ends with "result ok" or "result FAILED (...)".
std::string load_report(const LoadOptions& options, double seconds,
                        const std::vector<std::unique_ptr<LoadClient>>& clients,
                        const FinalSeqs& finals);

}  // namespace tickwell::load
