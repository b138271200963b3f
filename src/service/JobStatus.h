#ifndef SKYRELAY_SERVICE_JOBSTATUS_H
#define SKYRELAY_SERVICE_JOBSTATUS_H

// The job states reported to the cloud print service.
enum JobStatus {
  JOB_STATUS_OTHER = 0,
  JOB_STATUS_QUEUED = 1,
  JOB_STATUS_IN_PROGRESS = 2,
  JOB_STATUS_DONE = 3,
  JOB_STATUS_ERROR = 4,
};

// "queued", "in_progress", "done", "error"; "unknown" for any other value.
const char* JobStatusText(int status);

#endif  // SKYRELAY_SERVICE_JOBSTATUS_H
