/*
 * Attaches a failure kind to an error as a mark and reads it back by testing the marks in turn, so
 * the error's text plays no part. Marking and testing both go through markOf.
 */
#include "http/failure_kind.h"

#include <array>
#include <cstddef>

namespace http {
namespace {

constexpr std::array markedKinds = {FailureKind::nameNotFound, FailureKind::refused,
                                    FailureKind::timedOut, FailureKind::tls};
// `other` is 4, the number of kinds before it; a kind added there but not to markedKinds stops the
// build.
static_assert(static_cast<size_t>(FailureKind::other) == markedKinds.size(),
              "markOf indexes its sentinels by kind");

// One sentinel per kind but `other`, made once; only its identity counts.
const util::Error& markOf(FailureKind kind) {
  static const std::array<util::Error, markedKinds.size()> marks = {
      util::Error::New("name not found"), util::Error::New("refused"),
      util::Error::New("timed out"), util::Error::New("TLS failure")};
  return marks[static_cast<size_t>(kind)];
}

}  // namespace

FailureKind failureKind(const util::Error& error) {
  for (const FailureKind kind : markedKinds)
    if (error.hasMark(markOf(kind))) return kind;
  return FailureKind::other;
}

util::Error withFailureKind(const util::Error& error, FailureKind kind) {
  // As an index, `other` would be one past the last sentinel.
  if (kind == FailureKind::other) return error;
  return error.withMark(markOf(kind));
}

}  // namespace http
