// What became of a pair: its verdict, the word that names it, the counts
// of a run, why a pair that does not pass does not, and the judging of a
// comparison's figures by the gates.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "fail.h"

struct compare_result;
struct compare_settings;

enum class verdict { pass, fail, missing, extra, trouble };

// The word for it, as the JSON and the text lines say it.
const char* verdict_word(verdict kind);

// Pairs by verdict, indexed by verdict.
using verdict_counts = std::array<std::size_t, 5>;

// What the reports say of a pair: for a missing or an extra pair, the
// image that is not there, named from the paths of the pair and made in
// scratch; for any other, details (text_details() for a pair that fails,
// the message for one in trouble).
std::string_view pair_message(verdict kind, std::string_view expected, std::string_view actual,
                              std::string_view details, std::string& scratch);

// The exit status of a run with these counts, the pairs whose baselines
// were replaced (by verdict) counting as passed.
exit_status run_status(const verdict_counts& counts, const verdict_counts& updated = {});

// The verdict of a comparison whose headers agree from its figures
// (compared, differing, ssim) and the settings' gates: pass, reason,
// ssim_held and min_ssim, as compare_images sets them. The merge of shards
// judges each pair line's figures again so.
void judge(compare_result& result, const compare_settings& settings);
