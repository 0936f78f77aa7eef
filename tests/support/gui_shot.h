#pragma once

#include <string>

#include <gtest/gtest.h>

class QWidget;

namespace corvane::testing {

// Grabs `widget` as it draws now and writes the image to
// "<build>/shots/<suite>/<name>.png", for people to look at; images are
// never compared. Fails, writing nothing, when the grab is blank: empty, of
// one colour, or with under 1% of its pixels off the most common colour (a
// page that drew nothing but its background). `suite` and `name` are plain
// file names.
::testing::AssertionResult GrabShot(QWidget& widget, const std::string& suite,
                                    const std::string& name);

}  // namespace corvane::testing
