/*
 * Looks a medium's name up in a fixed table by exact spelling; the pointer it returns stays valid
 * for the whole run.
 */
#include "Medium.h"

namespace vdrive {

const MediumKind* findKind(const std::string& name) {
  // 80-minute CDs and single-layer DVDs.
  static const MediumKind kinds[] = {
      {"CD-R", 359849, false, false},
      {"CD-RW", 359849, true, false},
      {"DVD+R", 2295104, false, true},
      {"DVD+RW", 2295104, true, true},
  };
  for (const MediumKind& kind : kinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

}  // namespace vdrive
