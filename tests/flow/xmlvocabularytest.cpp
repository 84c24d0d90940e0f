/*
 * Checks that the XMLKey and XMLValues string vocabularies hold exactly the documented names and
 * texts. Each member is listed twice: once from the library's own X-macro list headers, as a
 * pointer to the live static QString plus the literal and the stringized name, and once from the
 * hand-written tables in this file. Regular members are described by a prefix and a literal, and
 * their names come from ruleName; the rest are listed by name. vocabularies() bundles the two
 * sources per class, so every test runs the same checks over keys and values. A final test reads a
 * copy taken during static initialisation.
 */
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

using namespace CVCore;

namespace
{

// Built during the test program's own static initialisation: the library's members
// must already hold their text, or this copy would be empty (or crash).
const QString g_objectKeyAtStartup = XMLKey::OBJECT;

// One vocabulary member as seen through the X-macro list. It pairs the library object with the
// literal the list gave it, so the tests can compare the runtime text against its source text.
struct Member
{
    // Points at the library's static QString itself, not a copy, so the tests read whatever text
    // it holds when they run.
    const QString *value;
    // Literal text as written in the list header, taken before any QString is built from it.
    const char *literal;
    // Member name turned into a string by the macro's #name, exactly as spelled in the list
    // header.
    const char *name;
};

// Returns every XMLKey member in list-header order. It is built once, on first call, as a
// function-local static.
const std::vector<Member> &keyMembers()
{
// The list header calls CV_XMLKEY once per member. Defined here, each call becomes one brace
// initializer with a trailing comma, so the include below expands into the vector's element list.
#define CV_XMLKEY(name, literal) {&XMLKey::name, literal, #name},
    // A local static is built on first use, after main has started, so the pointers are taken once
    // the library's objects exist.
    static const std::vector<Member> members = {
#include "flow/xmlkey_list.h"
    };
#undef CV_XMLKEY
    // Returns a reference to the static, so repeated calls in the tests share one vector and its
    // addresses.
    return members;
}

// Same as keyMembers, but it is driven by the XMLValues list header and its CV_XMLVALUE macro.
const std::vector<Member> &valueMembers()
{
// Each CV_XMLVALUE(name, literal) line in the list header becomes {&XMLValues::name, literal,
// "name"}.
#define CV_XMLVALUE(name, literal) {&XMLValues::name, literal, #name},
    // Initialised once, on first call, from the expanded list below.
    static const std::vector<Member> members = {
#include "flow/xmlvalues_list.h"
    };
#undef CV_XMLVALUE
    // The reference stays valid for the whole program, because the vector is static.
    return members;
}

// The documented vocabulary. Regular members are named by the rule (literal without
// non-alphanumerics, upper-cased, behind the group prefix); the others by hand.
struct RegularGroup
{
    // Prepended to the rule name as given. An empty string means no prefix at all.
    const char *prefix;
    // The member texts in this group. Each one's name is derived from it through ruleName, so the
    // name is never written out.
    std::vector<const char *> literals;
};

struct NamedOtherwise
{
    // Exact member name as it appears in the list header, which cannot be derived from the literal
    // by the rule.
    const char *name;
    // Text the member must hold, compared character for character.
    const char *literal;
};

// clang-format off
const RegularGroup kKeyGroups[] = {
    { "",
      {
          "Abort", "Action", "ActionDone", "ActionList", "ActionLists", "Actions",
          "ActiveActionId", "ActiveFileName", "AddPrefix", "AddSuffix", "AdminsData",
          "AdobePDFPreset", "Alert", "AllowCleanup", "AllowDeleteFirstNiveau",
          "AllowFolderCleanUp", "AllowFrom", "AllowTo", "AlreadyProcessed", "AlternateFolder",
          "Annotations", "ApplicationName", "ApplicationParameter", "ApplicationPath", "Arg1",
          "Arg2", "Arg3", "Arg4", "Arg5", "AttachedEmailInfo", "AttachFile", "AttachFiles",
          "AttachHierarchyInfo", "AuditPool", "AutoChoosePaperSource", "AutomanagedCounter",
          "AutomanagedPath", "AutomatorWorkflow", "AutoRotateAndCenter", "AvailableFor",
          "Base", "BaseKeyOn", "BaseOn", "Bookmarks", "Category", "CCAddresses",
          "CertifiedPDF", "CertifiedPDFChange", "CheckDelay", "Checkfolder",
          "CheckpointEnterTime", "CheckRunning", "CheckTime", "ChildJob", "Class",
          "CMYKSource", "CMYKTarget", "ColorSpaces", "Command", "CompleteJobFileNumber",
          "CompleteJobInterval", "CompressFormat", "Configuration", "ConfigurationsFile",
          "ConnectionFields", "ConnectionId", "ConnectionType", "Copied",
          "CopiedForConnection", "CorrectionProfile", "Count", "Counter", "Counters",
          "Created", "Creator", "CurrentJob", "Data", "DatasetEntry", "DatasetName",
          "Datasets", "DaysSinceModified", "Default", "DefaultData", "DefaultIconBody",
          "DefaultLocations", "DefaultLog", "DefaultsFileBody", "DefaultsInjectedBody",
          "DefaultsInjectedDataBody", "DefaultsInjectedLogBody", "DelayValue", "DeleteIJT",
          "DeletionCheckTime", "Dependency", "Dependencyvalue", "Description", "DesignerData",
          "DestinationSettings", "Destobject", "Discard", "DisplayedName", "DisplayMetadata",
          "DisplayMetadataFields", "Dynamic", "Editor", "ElementFields", "ElementName",
          "EmailInfo", "ExcludeFolderMask", "ExcludeMask", "ExportFormatVersion",
          "ExtraEmailInfo", "Fatal", "FieldName", "Fields", "Filecount", "FileEntity",
          "FileName", "FilenamePrefix", "FilenameSuffix", "Fileprefix", "FileRefsMap",
          "Filesuffix", "FileType", "FireJob", "FlowElements", "FlowFolder", "FlowId",
          "FlowName", "FolderAction", "FolderCleanup", "FolderMetadata", "FolderName",
          "Foldersize", "Fonts", "ForCommand", "Forms", "ForOpen", "ForSaveAs", "From",
          "FTPDirectory", "FTPLogin", "FTPPassive", "FTPPassword", "FTPPort", "ftps",
          "FTPServer", "FTPTransferMode", "FunctionsAppleScript", "FunctionsVBScript",
          "GenericApplication", "GrayIconBody", "GraySource", "GrayTarget",
          "GroundControlsFile", "GroundControlsSet", "Group", "Header", "HiddenFromClient",
          "HierarchyDocument", "HierarchyItem", "Hold", "HoldReleaseDescription", "Icon",
          "IJT", "IJTParent", "IJTState", "Images", "IncludeDismantlerName",
          "IncludeFolderMask", "IncludeFolderName", "IncludeFTPName", "IncludeHierarchyName",
          "IncludeJobName", "IncludeMask", "IncludeSubmitName", "IncludeUserName",
          "IncomingConnections", "Info", "IntegratedProfile", "Integrators", "JobAssemblers",
          "JobFolderName", "JobOption", "JobState", "KeepExistingInfo", "KnownApp",
          "LABSource", "LABTarget", "Language", "LastFilePrefix", "LastFlowId", "LastObjId",
          "LaunchApplication", "Links", "Loadpriority", "LocalizedListItems",
          "LocalizedTagName", "LocationPath", "LogModuleName", "mailr", "MainFileFilter",
          "MainFileLevels", "Manifest", "Master", "MaxFileCount", "MaxFolderSize",
          "MaxOneFile", "MergeFilecount", "Mergefiles", "Message", "Message subject",
          "Metadata", "MetadataEmail", "MetadataEmailBody", "MetadataEmailTo",
          "MetadataFields", "MiniStat", "Modified", "Module", "MultipleOutputs",
          "Multithreading", "Name", "NameInScript", "Names", "Object", "ObjectId",
          "ObjectType", "Open", "OPIComments", "OriginalFileName", "OriginalPath",
          "OutgoingConnections", "OutputFileCount", "OverprintPreview", "Pagecount", "Pages",
          "PageScaling", "PagesPerFile", "Parameter", "Path", "PCExtension",
          "PDFLayerProfile", "PDFprofile", "Plugin", "PluginAvailable", "PluginTimeout",
          "POP3Accounts", "POP3Server", "POP3Users", "PreflightProfile", "PreserveStructure",
          "Printer", "Priority", "PriorityIJT", "Processing", "ProcessOnlyTheseFolders",
          "ProductInfo", "Program", "ProgressInfo", "ProgressItem", "ProgressValue",
          "PropertySet", "PropertySets", "Published", "Record", "References", "RefId",
          "RelinkGraphics", "RemoteData", "Removable", "RemoveRedundantFolders",
          "RenamePrefix", "RenameSuffix", "ReplaceBody", "ReplaceExt", "ReplaceFull",
          "ReportLanguage", "ReportType", "RetriesNumberFTPSend", "RGBSource", "RGBTarget",
          "RunApplication", "Running", "SaveAs", "SaveasEPSColorManagement", "SaveasEPSDepth",
          "SaveasEPSEncoding", "SaveasEPSHalftoneScreen", "SaveasEPSPreview",
          "SaveasEPSTransfer", "SaveAsFormat", "SaveasJPEGOptimized", "SaveasJPEGQuality",
          "SaveasJPEGScans", "SaveasPDFEncoding", "SaveasPDFQuality", "SaveasTIFFByteOrder",
          "SaveHoursOfJobs", "SaveMbOfJobs", "SaveNrOfJobs", "Script",
          "ScriptDeclarationFile", "ScripterInstanceName", "ScripterPassword", "ScriptEvent",
          "ScriptEventName", "ScriptFile", "ScriptFileName", "ScriptFilter",
          "ScriptFilterName", "ScriptIconFile", "ScriptLanguage", "Scriptname",
          "ScriptPackage", "ScriptPackageFormatVersion", "ScriptProgramFile",
          "ScriptProgramFiles", "Section", "SEditor", "Sender's email address", "SendTo",
          "SequenceName", "ServerAdmin", "ServerDesigner", "ServerRemote", "ShowApplication",
          "ShowFilecount", "ShrinkToFit", "SiblingDependency", "SiblingDependencyValue",
          "SkipTheseFolders", "SMTPCc", "SMTPMessage", "SMTPSubject", "SMTPTo",
          "SourceFileName", "Sourceobject", "SourceSettings", "Splitfile",
          "SpotcolorSettings", "StartingLevel", "Straightline", "StripUnikName",
          "SubfolderExcludeMask", "SubfolderIncludeMask", "SubfolderLevels", "SubfolderMask",
          "SubfolderMaxLevel", "SubfolderName", "SubfoldersHierarchy", "Subject",
          "SubmitInfo", "SubmitResult", "Subtype", "Success", "SystemRecBin", "Targets",
          "TarselFlows", "TempServerFolder", "Ticket", "TimeFrom", "Timer", "TimeStamp",
          "TimeTo", "Tooltip", "TrafficType", "Type", "UseCheckfolder", "UseFontsInPackage",
          "UseHtml", "UseMetadata", "UserData", "UserDataElem", "UserDataKey", "UserDefined",
          "UserEmailInfo", "UserGlobalData", "UserManagedValue", "UserName", "UserPerm",
          "Uses3rdPartyApplication", "Validate", "Value", "ValueDescription",
          "ValueIsAutomanaged", "WaitTimeForRetry", "Warning", "XMPPacket", "Xpos",
          "XSLTStylesheet", "Ypos", } },
    { "EP_",
      {
          "ApplicationPath", "DefaultIcon", "DefaultIconBody", "DefaultsFile",
          "DefaultsFileBody", "DefaultsInjectedDataBody", "DefaultsInjectedLogBody",
          "Description", "Dynamic", "FlowElements", "GrayIcon", "GrayIconBody", "Group",
          "Name", "Object", "ObjectID", } },
    { "UP_",
      {
          "Affects", "Editor", "Group", "Icon", "Name", "Platform", "QSettingsKey",
          "RequiresMireloRestart", "RequiresNotEmpty", "Type", "UserPreference",
          "UserPreferences", } },
    { "FW_",
      {
          "FieldName", "FlowId", "Message", "ObjectId", "SubmitResult", "Success", } },
    { "MD_",
      {
          "DataFormat", "DataType", "Description", "Label", "RememberLastValue",
          "ValueIsRequired", } },
};

// Key members whose names do not follow the rule, mapped to their exact texts. Some share a text
// with a regular member, e.g. ORIGFILENAME and ORIGINALFILENAME, which both hold
// "OriginalFileName". EP_PLUGINAVAILABLE holds "Available", whereas the rule would have named it
// EP_AVAILABLE.
const NamedOtherwise kKeysNamedOtherwise[] = {
    { "ORIGFILENAME", "OriginalFileName" }, { "ATTACHEMAILINFO", "AttEmailInfo" },
    { "COLORMANAGEMENT", "UseColorManagement" }, { "COMPRESSPASSWORD", "Password" },
    { "DELETE_", "Delete" }, { "ERROR_", "Error" }, { "EXPORTFLOWFILENAME", "FlowFile" },
    { "FILEPROCESSED", "FileProcesed" }, { "FTPPLUGINDOWNLOADFILE", "DownloadFile" },
    { "FTPPLUGINMODE", "FtpMode" }, { "FTPPLUGINMODEGET", "Get" }, { "FTPPLUGINMODEPUT", "Put" },
    { "FUNCTIONSJAVASCRIPT", "ScriptFunctions" }, { "GENAPPCLEANUPINTERVAL", "After" },
    { "GENAPPCLEANUPFILESNR", "DetectOut" }, { "GENAPPKNOWN", "KnownApp" },
    { "GENAPPLAUNCH", "LaunchApp" }, { "GENAPPPATH", "Path" },
    { "GENAPPPERFORMCLEANUP", "Cleanup" }, { "ID_", "Id" },
    { "INCLUDESUBFOLDERSLEVEL", "IncludeSubfolderLevels" },
    { "INCLUDETOPSUBFOLDERS", "SaveTopSubfolders" }, { "JOBCOMPLETE", "JobCopmplete" },
    { "MACFILETYPE", "Type" }, { "MERGEJOBSBYFILENAMES", "MergeByFileName" },
    { "OBJECTCLASS", "object" }, { "OPAQUEPROPERTY", "Opaque" }, { "PROPERTYSETPATH", "Path" },
    { "PROPERTYSETINTERNALPATH", "InternalPath" }, { "PROPERTYSETTYPE", "PropertyType" },
    { "PROPERTYSETPLUGIN", "Plugin" }, { "UNCOMPRESSPASSWORDS", "Passwords" },
    { "USECOMPRESSPASSWORD", "UsePassword" }, { "USERGLOBALDATASCOPE", "scope" },
    { "USERGLOBALDATATAG", "tag" }, { "USERGLOBALDATAVALUE", "value" },
    { "XSLTOUTPUTFILETYPE", "FileType" }, { "EP_PLUGINAVAILABLE", "Available" },
    { "MD_FILETYPES", "MetadataFileTypes" }, { "MD_PICKUPMODE", "MetadataPickupMode" },
    { "MD_DATASETNAME", "MetadataDatasetName" }, { "MD_FILEFILTERS", "MetadataFileFilters" },
    { "MD_SEARCHDEPTH", "MetadataSearchDepth" }, { "MD_ASSETPATH", "MetadataAssetPath" },
    { "MD_DELETEASSET", "MetadataDeleteAsset" }, { "MD_METADATFIELD", "MetadataField" },
    { "MD_FILENAMEBODY", "MetadataFilenameBody" },
    { "MD_FILENAMEEXTENSION", "MetadataFilenameExtension" },
    { "MD_DEFINEASSCRIPTEXP", "DefineAsScriptExpression" },
};

// Value members that follow the rule, in five groups. The two unprefixed groups go into the same
// map, so the split between them has no effect on the checks. The same literal can appear under
// different prefixes: "systemdata" yields EDITOR_SYSTEMDATA and UP_SYSTEMDATA. The literal
// "#automanaged#" yields AUTOMANAGED, because '#' is dropped.
const RegularGroup kValueGroups[] = {
    { "",
      {
          "#automanaged#", "Acrobat", "All Files", "All Folders", "All Other Files",
          "All Other Folders", "AppleScript", "Application", "ArchiveHierarchy", "Automatic",
          "Automator", "Checkpoint", "Compress", "connection", "Copied", "Data", "Decompress",
          "Default", "Distiller", "Exclude", "ExportMetadata", "Failed", "FileBalancer",
          "FileType", "Filter", "FlightCheck", "Flow", "Folder", "FTPClient", "FTPReceive",
          "FTPSend", "hide", "Illustrator", "Include", "InDesign", "Injected", "JavaScript",
          "JDFPickup", "JobAssembler", "JobDismantler", "Log", "Mailbox", "Mailclient",
          "MailReceive", "MailSend", "Merge", "Metadata", "Mirelo", "Move", "Moved",
          "MultiFolder", "No", "No Files", "No Folders", "No proxy", "None", "number",
          "object", "Ostrel", "path", "PDFColorConvert", "PDFCorrect", "PDFCreator",
          "PDFEnhancer", "PDFInspektor", "PDFServerToolkit", "PDFspy", "Photoshop", "Print",
          "PriorityQueue", "Processing", "processor", "producer", "RecycleBin", "Rename",
          "Report", "Report and result", "Result", "Root", "Saved by action", "Script",
          "ScriptElement", "ScriptPackage", "SOCKS4 proxy", "SOCKS5 proxy", "string",
          "SubmitHierarchy", "SubmitPoint", "Tunneling proxy", "Type", "Uncompress",
          "Unknown", "unlim", "Use script", "VBScript", "Wrenfold", "XML summary",
          "XMLPickup", "XMPPickup", "XSLTTransform", "Yes", } },
    { "EDITOR_",
      {
          "accountsdef", "all", "allother", "askplugin", "askplugin2", "automanaged",
          "automatic", "choosedir", "choosefile", "choosefolder", "datamodel", "description",
          "einfoedit", "hidden", "inline", "jobname", "mapeinfoedit", "no", "nobool", "none",
          "passwdef", "patterns", "popup", "regexp", "scriptexp", "systemdata", "types",
          "userdata", } },
    { "EDITORTYPE_",
      {
          "bool", "enum", "filefilter", "folderfilter", "mapeinfo", "number", "path",
          "string", "stringlist", } },
    { "",
      {
          "Idle", "Lowest", "Low", "Normal", "High", "Highest", "TimeCritical", "Inherit",
          "IdleIJT", "LowestIJT", "LowIJT", "NormalIJT", "HighIJT", "HighestIJT", } },
    { "UP_",
      {
          "systemdata", "userdata", } },
};

// Value members named by hand, with their exact texts. Several texts here repeat one another or
// repeat a regular value. EDITOR_METADADTAFIELDSEDIT and EDITOR_METADATAFIELDS both hold
// "metadatafieldsedit", and XML summary appears both as PITSTOPLOGXMLSUM and as the regular
// XMLSUMMARY.
const NamedOtherwise kValuesNamedOtherwise[] = {
    { "BOOLEV", "bool" }, { "EXPORT_PROPERTY_FILE", "file" },
    { "EXPORT_PROPERTY_PLUGIN", "plugin" },
    { "INSPEKTORPDFLAYERPROFILEINTEGRATED",
      "Integrated, you must select 'Will always hit.kfp' in Preflight profile" },
    { "VAL_FALSE", "false" }, { "VAL_TRUE", "true" }, { "SERVERRUNNING", "Server is Running" },
    { "INCORRECTSERVER", "Incorrect Server. Another ZARVEL server is Running on the same port." },
    { "SERVERSTOPPING", "Server is Stopping" }, { "POSTSCRIPT_FILE_EXTENSION", "ps" },
    { "CATEGORY_PROCESSOR", "processor" }, { "CATEGORY_PRODUCER", "producer" },
    { "CATEGORY_CONSUMER", "consumer" }, { "CONNECTION_FILTER", "Filter" },
    { "CONNECTION_MOVE", "Move" }, { "CONNECTION_NEUTRAL", "Neutral" },
    { "CONNECTION_NOOP", "NoOp" }, { "CONNECTION_TRAFFICLIGHT", "TrafficLight" },
    { "EDITOR_METADADTAFIELDSEDIT", "metadatafieldsedit" },
    { "EDITOR_METADADTAFIELDSREAD", "metadatafieldsread" },
    { "EDITOR_METADATAFIELDS", "metadatafieldsedit" },
    { "EDITOR_GLOBALDATAFIELDS", "globaldatafieldsedit" },
    { "EDITOR_USERDATAFIELDS", "userdatafieldsedit" }, { "EDITOR_PROBLEMFILESDEFAULT", "default" },
    { "PITSTOP", "PitStopServer" }, { "PITSTOPLOGPDF", "PDF" }, { "PITSTOPLOGXML", "XML" },
    { "PITSTOPLOGPDFMIN", "PDF minimum" }, { "PITSTOPLOGPDFCONT", "PDF continuous" },
    { "PITSTOPLOGTXT", "Text summary" }, { "PITSTOPLOGXMLSUM", "XML summary" },
    { "CERTIFIEDUNCHANGED", "Unchanged" }, { "CERTIFIEDSTOP", "Save as uncertified" },
    { "CERTIFIEDSTART", "Start certified" }, { "MDJOBNAME", "#jobname#" },
    { "MDDATAMODEL", "#datamodel#" }, { "PICKUPMODE_ALONGSIDE", "Metadata alongside asset" },
    { "PICKUPMODE_INJOBFOLDER", "Metadata in job folder asset" },
    { "PICKUPMODE_REFERSTO", "Metadata refers to asset" },
    { "PICKUPMODE_EMBEDDEDIN", "Metadata embedded in asset" }, { "XSLTOUTPUTFILETYPEXML", "xml" },
    { "XSLTOUTPUTFILETYPEJDF", "jdf" }, { "XSLTOUTPUTFILETYPEXMP", "xmp" },
    { "XSLTOUTPUTFILETYPEHTML", "html" }, { "XSLTOUTPUTFILETYPETXT", "txt" },
    { "XSLTOUTPUTFILETYPELOG", "log" }, { "XSLTOUTPUTFILETYPECSV", "csv" },
    { "UP_PROBLEMFILESDEFAULT", "Default" }, { "UP_MS_SMTPSERVADDR", "MailSend/SMTPServerAddress" },
    { "UP_MS_SMTPUSERNAME", "MailSend/SMTPUserName" },
    { "UP_MS_SMTPPASS", "MailSend/SMTPPassword" }, { "UP_MS_SMTPAUTH", "MailSend/SMTPAuth" },
    { "UP_MS_USERNAME", "MailSend/UserNameInEmails" },
    { "UP_MS_REPLYEMAIL", "MailSend/ReplyEmailAddress" },
    { "UP_FP_PROXYSERVADDR", "FtpProxy/ProxyHost" }, { "UP_FP_PROXYTYPE", "FtpProxy/ProxyType" },
    { "UP_FP_PROXYUSERNAME", "FtpProxy/ProxyUserName" },
    { "UP_FP_PROXYPASSWORD", "FtpProxy/ProxyPassword" },
    { "UP_FP_PROXYPORT", "FtpProxy/ProxyPort" },
    { "UP_UI_HIDECONF", "UserInterface/HideUnavailableConfigurators" },
    { "UP_UI_WHENEXIT", "UserInterface/WhenExitingTheFlowDesigner" },
    { "UP_UI_LARGEICONS", "UserInterface/LargeIconsInElementsPane" },
    { "UP_PR_CONCURFILETRANSF", "Processing/ConcurrentFileTransfers" },
    { "UP_PR_CONCUREXTPROC", "Processing/ConcurrentExternalProcesses" },
    { "UP_PR_SCANFOLDERPERIOD", "Processing/ScanFolderEverySeconds" },
    { "UP_PR_PROCFILEAFTER", "Processing/ProcessFileOnlyAfterSeconds" },
    { "UP_PR_LOGMESSAGING", "Processing/SavingLogMessages" },
    { "UP_PR_REACTIVATEFLOWS", "Processing/ReactivateFlowsUponStartup" },
    { "UP_MFT_ADDEXTENSION", "MacFileTypes/AddExtension" },
    { "UP_EH_PROBLEMFILESFOLDER", "ErrorHandling/ProblemFilesFolderDef" },
    { "UP_EH_ABORTPROCESSAFTER", "ErrorHandling/AbortProcessesAfter" },
    { "UP_EH_ABORTFILETRANSFERSAFTER", "ErrorHandling/AbortFileTransfersAfter" },
    { "UP_EH_SENDERRORALERTSTO", "ErrorHandling/SendErrorAlertsTo" },
    { "UP_EH_ALERTFTPDOWN", "ErrorHandling/AlertFTPDown" },
    { "UP_EH_ALERTMAILSERVERDOWN", "ErrorHandling/AlertMailServerDown" },
    { "UP_EH_ALERTPROBLEMFILES", "ErrorHandling/AlertProblemFiles" },
    { "UP_EH_ALERTNOTFINALIZEDLOG", "ErrorHandling/AlertNotFinalizedLog" },
    { "UP_EH_RETRIESFTPSENDS", "ErrorHandling/RetriesFTPSends" },
    { "UP_EH_WAITBEFORERETYINGFTPSENDS", "ErrorHandling/WaitBeforeRetryingFTPSends" },
    { "UP_AD_SERVERNAME", "ApplicationData/ServerName" },
    { "UP_AD_APPDATAROOT", "ApplicationData/ApplicationDataRoot" },
    { "UP_AD_KEEPIJTPERIOD", "ApplicationData/KeepInternalJobTicketsForHours" },
    { "UP_AD_KEEPLOGPERIOD", "ApplicationData/KeepLogMessagesForHours" },
    { "UP_AD_CLEANUPAT", "ApplicationData/RunCleanupStartingAt" },
    { "UP_AD_CLEANUPPERIOD", "ApplicationData/RunCleanupEveryHours" },
    { "UP_IC_OSTRELPORT", "InternalCommunication/PortForListeningToOstrel" },
    { "UP_IC_WRENFOLDPORT", "InternalCommunication/PortForListeningToWrenfold" },
    { "UP_PLATFORM_WINDOWS", "Windows" }, { "UP_PLATFORM_MAC", "Mac" },
};
// clang-format on

QString ruleName(const QString &prefix, const QString &literal)
{
    // Builds a member name from a literal by keeping only letters and digits and upper-casing
    // them, behind the prefix. For example, ("", "Message subject") gives MESSAGESUBJECT, ("",
    // "Sender's email address") gives SENDERSEMAILADDRESS, and ("EP_", "ObjectID") gives
    // EP_OBJECTID. An empty literal yields just the prefix.
    QString name = prefix;
    // Iterates over QChars. The letter test is Unicode-aware, so spaces, apostrophes, '#' and
    // similar characters drop out.
    for (const QChar c : literal) {
        if (c.isLetterOrNumber())
            name += c.toUpper();
    }
    // The prefix is copied untouched. Only the literal's characters are filtered and upper-cased.
    return name;
}

// Builds the expected name-to-literal map for one class from its rule groups and its
// named-otherwise table. The array sizes G and N are deduced from the arrays passed in.
template<size_t G, size_t N>
QMap<QString, QString> documented(const RegularGroup (&groups)[G],
                                  const NamedOtherwise (&otherwise)[N])
{
    // A QMap keeps one value per key. If two entries produce the same name, the later insert wins
    // and the map shrinks, which the size check against count then reports.
    QMap<QString, QString> result;
    // Rule groups go in first, in table order. The prefix is Latin-1 and the literal is UTF-8.
    for (const RegularGroup &group : groups) {
        for (const char *literal : group.literals)
            result.insert(ruleName(QString::fromLatin1(group.prefix), QString::fromUtf8(literal)),
                          QString::fromUtf8(literal));
    }
    // Named-otherwise entries are inserted last. If one had the same name as a rule-derived entry,
    // it would replace that entry's text.
    for (const NamedOtherwise &member : otherwise)
        result.insert(QString::fromLatin1(member.name), QString::fromUtf8(member.literal));
    return result;
}

// Maps each member's name to the text its static object holds right now. Duplicate names would
// collapse here, which is why EveryMemberHoldsItsLiteral checks uniqueness separately.
QMap<QString, QString> actual(const std::vector<Member> &members)
{
    QMap<QString, QString> result;
    for (const Member &member : members)
        result.insert(QString::fromLatin1(member.name), *member.value);
    return result;
}

// Everything the tests need to check one vocabulary class, so each test loops over keys and values
// with the same code.
struct VocabularyCase
{
    // Used only as the SCOPED_TRACE label, which tells failures for the two classes apart.
    const char *className;
    // Accessor returning that class's X-macro member list.
    const std::vector<Member> &(*members)();
    // Expected member total, checked both against the list header and against the documented
    // tables.
    int count;
    // Builds the expected name-to-literal map when called. The captureless lambdas in
    // vocabularies() convert to this plain function pointer.
    QMap<QString, QString> (*documented)();
    // Prefixes a rule-following member may carry. QString() stands for the empty prefix.
    QStringList prefixes;
    // Names exempt from the rule check in MemberNamesFollowTheRuleUnlessListedOtherwise.
    QSet<QString> namedOtherwise;
};

// Collects just the names of a named-otherwise table, for fast lookup.
template<size_t N> QSet<QString> names(const NamedOtherwise (&otherwise)[N])
{
    QSet<QString> result;
    for (const NamedOtherwise &member : otherwise)
        result.insert(QString::fromLatin1(member.name));
    return result;
}

// Returns a fresh vector of both cases on every call. The documented maps are built only when a
// test calls the stored function.
std::vector<VocabularyCase> vocabularies()
{
    // Keys: 481 members under the prefixes "", EP_, UP_, FW_ and MD_. Values: 243 members under
    // "", EDITOR_, EDITORTYPE_ and UP_.
    return {
        {"XMLKey",
         &keyMembers,
         481,
         [] { return documented(kKeyGroups, kKeysNamedOtherwise); },
         {QString(), "EP_", "UP_", "FW_", "MD_"},
         names(kKeysNamedOtherwise)},
        {"XMLValues",
         &valueMembers,
         243,
         [] { return documented(kValueGroups, kValuesNamedOtherwise); },
         {QString(), "EDITOR_", "EDITORTYPE_", "UP_"},
         names(kValuesNamedOtherwise)},
    };
}

} // namespace

// Checks each class's list header against the library: the member count, each object's runtime
// text against its literal, and that no name appears twice.
TEST(XmlVocabularyTest, EveryMemberHoldsItsLiteral)
{
    for (const VocabularyCase &vocabulary : vocabularies()) {
        // Tags every failure inside this iteration with the class name.
        SCOPED_TRACE(vocabulary.className);
        const std::vector<Member> &members = vocabulary.members();
        // The size is cast to int to match count's type. A line added to or dropped from a list
        // header fails here.
        EXPECT_EQ(int(members.size()), vocabulary.count);
        QSet<QString> seen;
        for (const Member &member : members) {
            // Reads through the pointer, so it checks the constructed object rather than the macro
            // text alone.
            EXPECT_EQ(*member.value, QString::fromUtf8(member.literal)) << member.name;
            // seen collects the names already visited. A second CV_ line with the same name fails
            // here.
            EXPECT_FALSE(seen.contains(QString::fromLatin1(member.name))) << member.name;
            seen.insert(QString::fromLatin1(member.name));
        }
    }
}

// For each member not listed as named otherwise, requires the name to equal ruleName of its
// runtime text under at least one of the class's prefixes. For example, EP_OBJECTID holding
// "ObjectID" fails with "" (OBJECTID) but matches with EP_. The check does not tie a member to a
// particular prefix.
TEST(XmlVocabularyTest, MemberNamesFollowTheRuleUnlessListedOtherwise)
{
    for (const VocabularyCase &vocabulary : vocabularies()) {
        SCOPED_TRACE(vocabulary.className);
        for (const Member &member : vocabulary.members()) {
            const QString name = QString::fromLatin1(member.name);
            // Hand-named members are skipped entirely. Their names and texts are pinned by
            // MembersAreExactlyTheDocumentedOnes instead.
            if (vocabulary.namedOtherwise.contains(name))
                continue;
            // Tries every prefix until one reproduces the name. The || stops ruleName from being
            // called after the first match.
            bool follows = false;
            for (const QString &prefix : vocabulary.prefixes)
                follows = follows || name == ruleName(prefix, *member.value);
            // Prints the name and the literal, so the expected rule name can be worked out from
            // the failure.
            EXPECT_TRUE(follows) << member.name << " \"" << member.literal << "\"";
        }
    }
}

// Flows, tickets and plug-in descriptions written by other installations spell the
// names exactly so: a changed case or a "corrected" spelling would lose data silently.
TEST(XmlVocabularyTest, MembersAreExactlyTheDocumentedOnes)
{
    // Compares the documented map with the library's members in both directions: every documented
    // name is present with its text, and no extra name exists.
    for (const VocabularyCase &vocabulary : vocabularies()) {
        SCOPED_TRACE(vocabulary.className);
        const QMap<QString, QString> expected = vocabulary.documented();
        const QMap<QString, QString> present = actual(vocabulary.members());
        // Fails if two documented entries collapsed into one name, or if the tables and the count
        // disagree.
        EXPECT_EQ(expected.size(), vocabulary.count);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            EXPECT_TRUE(present.contains(it.key())) << "missing " << it.key().toStdString();
            // The value is compared only when the name exists, so a missing member is reported
            // once rather than also as a mismatch.
            if (present.contains(it.key())) {
                EXPECT_EQ(present.value(it.key()), it.value()) << it.key().toStdString();
            }
        }
        // The reverse pass catches members that exist in the library but not in the tables.
        for (auto it = present.cbegin(); it != present.cend(); ++it)
            EXPECT_TRUE(expected.contains(it.key())) << "unexpected " << it.key().toStdString();
    }
}

// Pins two literals to their exact spelling, and three pairs of members that must share one text.
TEST(XmlVocabularyTest, MisspelledAndSharedLiteralsStayAsTheyAre)
{
    EXPECT_EQ(XMLKey::JOBCOMPLETE, QStringLiteral("JobCopmplete"));
    EXPECT_EQ(XMLKey::FILEPROCESSED, QStringLiteral("FileProcesed"));
    // GENAPPPATH and PROPERTYSETPATH must hold the same text as PATH, "Path".
    EXPECT_EQ(XMLKey::PATH, XMLKey::GENAPPPATH);
    EXPECT_EQ(XMLKey::PATH, XMLKey::PROPERTYSETPATH);
    // ORIGFILENAME is listed as named otherwise but must match the regular ORIGINALFILENAME.
    EXPECT_EQ(XMLKey::ORIGFILENAME, XMLKey::ORIGINALFILENAME);
    // Distinct members all the same, not one object under several names.
    EXPECT_NE(&XMLKey::PATH, &XMLKey::GENAPPPATH);
}

// Compares the copy taken during this program's static initialisation with the expected text. If
// the library's members were not yet built at that point, the copy would differ here.
TEST(XmlVocabularyTest, MembersAreBuiltBeforeStaticObjectsOfOtherModules)
{
    // The test runs after main has started, so only the startup copy can show an ordering problem.
    // XMLKey::OBJECT itself would hold its text by now either way.
    EXPECT_EQ(g_objectKeyAtStartup, QStringLiteral("Object"));
}
