// graymaskmax FIRST SECOND: writes the brighter sample of the two images
// where both are brighter than 75, and 0 elsewhere, to comb.pgm, with
// SECOND's header and no comment. Exits 0 when done, 2 on trouble.
#include "combine.h"

namespace {

// A sample counts as bright when it is strictly greater than this.
constexpr unsigned char brightness_threshold = 75;

void masked_brighter(const unsigned char* a, const unsigned char* b, unsigned char* out,
                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i];
    const unsigned char y = b[i];
    const unsigned char brighter = x > y ? x : y;
    // Both bright exactly when the darker of the two is.
    const unsigned char darker = x > y ? y : x;
    out[i] = darker > brightness_threshold ? brighter : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  combine_main(argc, argv,
               {"graymaskmax", "images", "two pgm images of equal dimension",
                "pgm file (comb.pgm) representing the brighter sample where both images "
                "are brighter than 75, black elsewhere",
                "FIRST SECOND",
                "Write the brighter sample of two 8-bit binary PGM images of equal width "
                "and\nheight where both are above 75, and black elsewhere, to comb.pgm in "
                "the current\nfolder, with SECOND's header.\n"
                "Images that do not agree get a report on standard output and no "
                "output.\n"
                "For 16-bit PGM, PNG, tolerances or whole folders, use graycmp.",
                "0 done, 2 trouble"},
               masked_brighter);
}
