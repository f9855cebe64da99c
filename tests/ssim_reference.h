// scikit-image's SSIM as the tests check against it (ssim_reference.py).
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

// Checks ours[i] against scikit-image's SSIM for cases[i], a line of
// ssim_reference.py's (the files in cwd): both null, or within 1e-9.
// Skips, saying why, where scikit-image is missing.
inline void expect_scikit_image(const std::vector<std::string>& cases,
                                const std::vector<std::optional<double>>& ours,
                                const fs::path& cwd) {
  std::string lines;
  for (const std::string& c : cases) lines += c + "\n";
  write_file(cwd / "cases", lines);
  const run_result theirs = run(
      {"/usr/bin/python3", std::string(GRAY_TEST_SOURCE_DIR) + "/ssim_reference.py", "cases"}, cwd);
  if (theirs.status == 77) GTEST_SKIP() << "reference not installed: scikit-image";
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  std::istringstream answers(theirs.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string answer;
    ASSERT_TRUE(std::getline(answers, answer)) << cases[i];
    if (answer == "null")
      EXPECT_FALSE(ours[i].has_value()) << cases[i] << ": " << *ours[i];
    else if (!ours[i])
      ADD_FAILURE() << cases[i] << ": null, scikit-image " << answer;
    else
      EXPECT_NEAR(*ours[i], std::stod(answer), 1e-9) << cases[i];
  }
}
