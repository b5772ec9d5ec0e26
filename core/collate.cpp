/*
 * Orders two UTF-8 names with a Spanish ICU collator that each thread builds on its first
 * comparison and then reuses.
 */
#include "core/collate.hpp"

#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>

namespace teko {

namespace {

// A collator per thread: ICU collators are not meant to be shared between threads.
icu::Collator* spanish_collator() {
  thread_local std::unique_ptr<icu::Collator> c = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale("es"), status));
    // The initializer runs once per thread, so a null stored here is never retried: later
    // comparisons on that thread all give 0.
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    made->setStrength(icu::Collator::TERTIARY);
    return made;
  }();
  return c.get();
}

}  // namespace

int compare_names_es(std::string_view a, std::string_view b) {
  icu::Collator* c = spanish_collator();
  if (!c) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // Lengths are passed explicitly because a string_view need not end in NUL.
  auto r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                          icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return 0;
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace teko
