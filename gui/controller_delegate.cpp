/*
 * Supplies the shared do-nothing delegate, created when Instance is first called.
 */
#include "gui/controller_delegate.h"

NoopControllerDelegate& NoopControllerDelegate::Instance() {
  static NoopControllerDelegate instance;
  return instance;
}
