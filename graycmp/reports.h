// The reports a run writes besides its lines, built from the options:
// JUnit, GitHub's annotations and the Markdown summary, and the HTML
// report.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ci_report.h"
#include "html_report.h"
#include "options.h"
#include "reporter.h"

// --junit, --github and --summary, as the CI reports take them.
report_options ci_options(const options& o);

// --report's page of a pair or of two trees, or nullptr without it.
// from_stdin: the paths of a list that --only-from read from standard
// input, which its commands give one by one.
std::unique_ptr<html_report> open_report(const options& o,
                                         const std::vector<std::string>& from_stdin);

// The options that make the run's verdicts, as shell words for the
// report's commands.
std::string verdict_options(const compare_settings& s, const std::optional<std::string>& mask);

// Every reporter the run asks for, in the order they are told and
// finished: the text or JSON lines to lines (named lines_name in a
// message), then JUnit, GitHub's annotations (to standard error beside
// JSON lines), the Markdown summary and the HTML report last, so that
// nothing of a report is put in place once the lines could not be
// written. from_stdin as for open_report.
void make_reporters(const options& o, std::FILE* lines, const char* lines_name,
                    const std::vector<std::string>& from_stdin, reporter_set& set);
