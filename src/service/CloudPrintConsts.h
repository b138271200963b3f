/*
 * Declares every constant extern, so the header defines nothing and each includer refers to the
 * single definition in CloudPrintConsts.cpp. Each array is declared without a bound, so sizeof
 * cannot be applied to it in an includer; lengths must come from strlen or std::string instead.
 */
#ifndef SKYRELAY_SERVICE_CLOUDPRINTCONSTS_H
#define SKYRELAY_SERVICE_CLOUDPRINTCONSTS_H

// Names of the cloud print and e-mail print protocols: header lines, form parts and answer keys.
namespace cloud_print_consts {

extern const char kLoginTokenHeader[];             // "Authorization: GoogleLogin auth=" + token
extern const char kChromeCloudPrintProxyHeader[];  // sent with every cloud print request
extern const char kHttpHeaderAcceptHeader[];       // "Accept: " + type, document download

// These are the form-part names for a printer's fields: its proxy, name, description, status, tags
// and the two documents with the capabilities hash.
extern const char kProxyIdValue[];
extern const char kPrinterNameValue[];
extern const char kPrinterDescValue[];
extern const char kPrinterStatusValue[];
extern const char kPrinterTagValue[];
extern const char kPrinterRemoveTagValue[];
extern const char kProxyTagPrefix[];
extern const char kTagsHashTagName[];
extern const char kPrinterCapsValue[];
extern const char kPrinterCapsHashValue[];
extern const char kPrinterDefaultsValue[];

// Most of these are answer keys; the last six match the fields of CloudPrintJob (id, title,
// contentType, fileUrl, ticketUrl, tags).
extern const char kSuccessValue[];
extern const char kPrinterListValue[];
extern const char kJobListValue[];
extern const char kRequestValue[];
extern const char kIdValue[];
extern const char kNameValue[];
extern const char kTitleValue[];
extern const char kContentTypeValue[];
extern const char kFileUrlValue[];
extern const char kTicketUrlValue[];
extern const char kTagsValue[];

extern const char kPrint_PrinterTsnValue[];
extern const char kPrint_RegisterKeyValue[];
extern const char kPrint_PrinterIdValue[];
extern const char kPrint_PrinterPIDValue[];
extern const char kPrint_PrinterModelValue[];
extern const char kPrint_RetrieveKeyValue[];
extern const char kPrint_DeleteKeyValue[];

// Each of these four words names one reason for a job fetch.
extern const char kJobFetchReasonStartup[];
extern const char kJobFetchReasonPoll[];
extern const char kJobFetchReasonNotified[];
extern const char kJobFetchReasonQueryMore[];
extern const char kTagDryRunFlag[];
extern const char kCloudPrintGaiaServiceId[];
extern const char kSyncGaiaServiceId[];

}  // namespace cloud_print_consts

#endif  // SKYRELAY_SERVICE_CLOUDPRINTCONSTS_H
