#pragma once

namespace corvane::fuzz {

// Moves the process into a network namespace of its own in which only the
// loopback interface exists, up: whatever a target binds or sends stays in
// the process. Without root a user namespace makes that possible. To be
// called before any thread starts; ends the process when it cannot be done.
void EnterOwnNetwork();

}  // namespace corvane::fuzz
