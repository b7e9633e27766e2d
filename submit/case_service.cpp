// The case service the submission posts to, fixed when the program is built.
#include "case_service_ca.h"
#include "platform/submission.h"

const CaseService kCaseService = {VATRELUXINO_CASE_HOST, VATRELUXINO_CASE_PORT, kCaseServiceExtraCaPem};
