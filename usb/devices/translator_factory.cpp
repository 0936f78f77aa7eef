/*
 * Keeps one replaceable factory behind a mutex and makes translators through it, falling back to
 * tilo's server or client while none is installed.
 */
#include "usb/devices/translator_factory.h"

#include <mutex>

namespace corvane::USB {

namespace {

std::mutex g_mutex;
TranslatorFactory g_factory;

}  // namespace

TranslatorFactory SetTranslatorFactory(TranslatorFactory factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(g_factory, factory);
  return factory;
}

std::shared_ptr<NetTranslator> MakeTranslator(Net* net, bool sharing) {
  TranslatorFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied so that the call below runs unlocked; a factory may itself call SetTranslatorFactory
    // without deadlock.
    factory = g_factory;
  }
  if (factory) return factory(net, sharing);
  return sharing ? tilo::createServer(net) : tilo::createClient(net);
}

}  // namespace corvane::USB
