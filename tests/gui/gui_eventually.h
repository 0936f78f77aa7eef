#pragma once

#include <chrono>

#include <QApplication>

#include "tests/support/eventually.h"

namespace corvane::testing {

// Runs the GUI thread's events until `done` holds; false after `timeout`.
template <class Done>
bool Until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Eventually(
      [&] {
        QApplication::processEvents();
        return done();
      },
      timeout);
}

}  // namespace corvane::testing
