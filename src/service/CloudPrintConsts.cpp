/*
 * Gives the values behind the extern declarations in the header, one definition each, so every
 * includer links against this copy. The header-line constants end exactly where a value is to be
 * appended, and the remaining strings are bare keys used on their own.
 */
#include "service/CloudPrintConsts.h"

namespace cloud_print_consts {

// Nothing separates the prefix from the token. Appending a token "abc" gives the whole line
// "Authorization: GoogleLogin auth=abc".
const char kLoginTokenHeader[] = "Authorization: GoogleLogin auth=";
const char kChromeCloudPrintProxyHeader[] = "X-CloudPrint-Proxy: Chrome";
// The trailing space lets a MIME type be appended directly to make a complete header line.
const char kHttpHeaderAcceptHeader[] = "Accept: ";

const char kProxyIdValue[] = "proxy";
const char kPrinterNameValue[] = "printer";
const char kPrinterDescValue[] = "description";
const char kPrinterStatusValue[] = "status";
const char kPrinterTagValue[] = "tag";
const char kPrinterRemoveTagValue[] = "remove_tag";
// kTagsHashTagName and kTagDryRunFlag both begin with these six characters.
const char kProxyTagPrefix[] = "__cp__";
// This name is spelled out in full rather than built from kProxyTagPrefix, so a change to the
// prefix must be repeated here by hand.
const char kTagsHashTagName[] = "__cp__tagshash";
const char kPrinterCapsValue[] = "capabilities";
const char kPrinterCapsHashValue[] = "capsHash";
const char kPrinterDefaultsValue[] = "defaults";

const char kSuccessValue[] = "success";
const char kPrinterListValue[] = "printers";
const char kJobListValue[] = "jobs";
const char kRequestValue[] = "request";
const char kIdValue[] = "id";
const char kNameValue[] = "name";
const char kTitleValue[] = "title";
const char kContentTypeValue[] = "contentType";
const char kFileUrlValue[] = "fileUrl";
const char kTicketUrlValue[] = "ticketUrl";
const char kTagsValue[] = "tags";

const char kPrint_PrinterTsnValue[] = "printerTsn";
const char kPrint_RegisterKeyValue[] = "registerKey";
const char kPrint_PrinterIdValue[] = "printerId";
const char kPrint_PrinterPIDValue[] = "PID";
const char kPrint_PrinterModelValue[] = "printerModel";
const char kPrint_RetrieveKeyValue[] = "retrieveKey";
const char kPrint_DeleteKeyValue[] = "deleteKey";

const char kJobFetchReasonStartup[] = "startup";
const char kJobFetchReasonPoll[] = "poll";
const char kJobFetchReasonNotified[] = "notified";
const char kJobFetchReasonQueryMore[] = "querymore";
// This flag shares kProxyTagPrefix, like kTagsHashTagName.
const char kTagDryRunFlag[] = "__cp__dry_run";
const char kCloudPrintGaiaServiceId[] = "cloudprint";
const char kSyncGaiaServiceId[] = "chromiumsync";

}  // namespace cloud_print_consts
