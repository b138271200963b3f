#ifndef SKYRELAY_PROXY_DOCUMENTRULE_H
#define SKYRELAY_PROXY_DOCUMENTRULE_H

#include "printing/PrintSystem.h"
#include "proxy/JobJournal.h"

namespace aio {

// Did the print system's job made for a cloud job get its document? Answered here alone, from every
// source the connector has:
// - the journal: "spooled" (the print system acknowledged the document); "without document" (a send
//   cut before the document went whole, or a cancel made here for want of it: surely none went);
//   "created" (the document may have gone, its answer lost);
// - the job as the print system keeps it: its documents while it is open, its size (job-k-octets)
//   once it ended;
// - the event of its end, where the print system no longer keeps it (no job history): it tells no
//   size, so such an end counts as one without the document only when the journal knows none went.
// A job that may have had its document keeps its end and is never handed over again (a job printed
// twice is the worst outcome); one that ended without it is handed over again, with or without job
// history; one still waiting for it is cancelled first.
enum class DocumentAnswer {
  kNone,     // nothing of it can print: handed over again
  kWaiting,  // open without it: cancelled here, then looked at again
  kNotYet,   // can't be told now (not asked, or a document on its way): looked at later
  kGot,      // it had it, or may have had it: watched to its end
  kLost,     // the print system no longer knows the job, which may have had it: "error"
};

DocumentAnswer DocumentOf(JournalEntry::State recorded, JobLookup lookup, const PrintJobDetails& details,
                          const std::string& recorded_uuid);

}  // namespace aio

#endif  // SKYRELAY_PROXY_DOCUMENTRULE_H
