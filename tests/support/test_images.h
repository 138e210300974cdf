// Real images encoded for the tests, so that cover tests decode what a book would hold: a JPEG or PNG
// of the given size filled with a gradient.
#pragma once

#include <string>

namespace qm::testing_support {

std::string encode_test_jpeg(int width, int height);
std::string encode_test_png(int width, int height);

}  // namespace qm::testing_support
