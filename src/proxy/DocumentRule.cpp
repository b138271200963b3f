#include "proxy/DocumentRule.h"

#include "service/JobStatus.h"

namespace aio {

DocumentAnswer DocumentOf(JournalEntry::State recorded, JobLookup lookup, const PrintJobDetails& details,
                          const std::string& recorded_uuid) {
  if (recorded == JournalEntry::kSpooled) return DocumentAnswer::kGot;
  if (recorded == JournalEntry::kSpooling) return DocumentAnswer::kNone;
  if (lookup == JobLookup::kFailed) return DocumentAnswer::kNotYet;
  const bool none_went = recorded == JournalEntry::kWithoutDocument;
  // The id alone is no identity (an emptied spool counts from 1 again): only the recorded uuid is.
  const bool same = lookup == JobLookup::kFound && !recorded_uuid.empty() && details.uuid == recorded_uuid;
  if (!same) return none_went ? DocumentAnswer::kNone : DocumentAnswer::kLost;
  if (!details.ended) {
    if (details.documents > 0) return DocumentAnswer::kGot;
    return details.document_on_the_way && !none_went ? DocumentAnswer::kNotYet : DocumentAnswer::kWaiting;
  }
  // Ended: its documents are gone either way; its size, or the journal where no size is told, says
  // whether it ever had one. A completed job printed.
  if (details.status == JOB_STATUS_DONE || details.ended_with_document) return DocumentAnswer::kGot;
  if (details.ended_without_document) return DocumentAnswer::kNone;
  return none_went ? DocumentAnswer::kNone : DocumentAnswer::kGot;
}

}  // namespace aio
