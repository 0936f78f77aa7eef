#pragma once

#include <functional>
#include <memory>

#include "usb/engine/core/translator.h"

namespace corvane::USB {

// Makes the translator a transport owns: the sharing side's server or the
// attaching side's client. The engine's by default; tests put a double here.
using TranslatorFactory =
    std::function<std::shared_ptr<::NetTranslator>(::Net* net, bool sharing)>;

// Returns the previous factory; an empty one restores the engine's.
TranslatorFactory SetTranslatorFactory(TranslatorFactory factory);
std::shared_ptr<::NetTranslator> MakeTranslator(::Net* net, bool sharing);

}  // namespace corvane::USB
