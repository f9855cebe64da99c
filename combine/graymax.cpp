// graymax FIRST SECOND: writes the brighter sample of the two images at
// every position to comb.pgm, with SECOND's header and no comment.
// Exits 0 when done, 2 on trouble.
#include "combine.h"

namespace {

void brighter(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

}  // namespace

int main(int argc, char** argv) {
  combine_main(argc, argv,
               {"graymax", "images", "two pgm images of equal dimension",
                "pgm file (comb.pgm) representing the brighter sample of the two images "
                "at every position",
                "FIRST SECOND",
                "Write the brighter sample of two 8-bit binary PGM images of equal width "
                "and\nheight at every position to comb.pgm in the current folder,\nwith "
                "SECOND's header.\n"
                "Images that do not agree get a report on standard output and no "
                "output.\n"
                "For 16-bit PGM, PNG, tolerances or whole folders, use graycmp.",
                "0 done, 2 trouble"},
               brighter);
}
