/*
 * Maps a stored log entry's type word, module and operation to a catalogue text marked for
 * translation, and a module word to its display name. Two constant arrays hold the data: catalogue
 * rows, each keyed by module and operation with one text per type column, and module display
 * names. On first use, tables() indexes both into read-only hash tables, and every lookup then
 * goes through them. messageCatalogueText() first tries the rows keyed on the operation alone,
 * then the rows of the entry's module. messageCatalogueSize() and messageCatalogueKeys() report
 * the catalogue's extent and its keys.
 */
#include "messages/messagecatalogue_p.h"

#include <QCoreApplication>
#include <QHash>
#include <QLatin1String>

#include <iterator>

namespace CVCore
{

namespace
{

// Column order of a row's texts; only these four types ever have a text.
enum TextColumn { ColumnInfo = 0, ColumnWarning, ColumnError, ColumnProgress, ColumnCount };

// One catalogue entry: the pair (module, operation) is its key, and texts holds one text per
// TextColumn for the entry types that have one.
struct CatalogueRow
{
    // Never null: tables() reads its first character, and messageCatalogueKeys() turns it into a
    // string. The empty literal is what files a row under byOperation rather than byModule.
    const char *module; // empty for the rows that match on the operation alone
    // Compared exactly and case-sensitively with the entry's stored operation once it becomes a
    // QString key, so "Receive:Login" under "FTP" and under "Email" are separate keys.
    const char *operation;
    // Indexed by TextColumn. In this table only the "Distiller"/"Distill" row has a progress text;
    // every other row's ColumnProgress slot is null, so a progress entry finds nothing for it.
    const char *texts[ColumnCount]; // null where the type has no text
};

// QT_TRANSLATE_NOOP yields the literal itself and only marks it for the translation tool under the
// context "QObject". The arrays therefore hold the untranslated source texts, and a translation
// must be looked up in that same context.
#define TR(text) QT_TRANSLATE_NOOP("QObject", text)

// Rows without a module first; the two groups share no operation word, so an entry never
// matches in both.
const CatalogueRow kRows[] = {
    // Operation alone
    {"",
     "Remove",
     {TR("File or folder was removed"), TR("Warning while removing file or folder: %1"),
      TR("File or folder can't be removed"), nullptr}},
    {"",
     "Copy",
     {TR("File or folder was copied to destination folder"),
      TR("Warning while copying file or folder: %1"),
      TR("File or folder can't be copied to destination folder"), nullptr}},
    {"",
     "Move",
     {TR("File or folder was renamed or moved to destination folder"),
      TR("Warning while renaming or moving file or folder: %1"),
      TR("File or folder can't be renamed or moved to destination folder"), nullptr}},
    {"",
     "Rename",
     {TR("File or folder was renamed"), TR("Warning while renaming file or folder: %1"),
      TR("File or folder can't be renamed"), nullptr}},
    {"",
     "Initialization",
     {TR("Initialized"), TR("Warning while initialized: %1"), TR("Can't initialize: %1"), nullptr}},
    {"",
     "Import",
     {TR("Importing flow: %1"), TR("Warning while importing flow: %1"),
      TR("Error while importing flow: %1"), nullptr}},
    {"",
     "Export",
     {TR("Exporting flow: %1"), TR("Warning while exporting flow: %1"),
      TR("Error while exporting flow: %1"), nullptr}},
    {"",
     "Open",
     {TR("File was opened"), TR("Warning while opening file: %1"), TR("File can't be opened: %1"),
      nullptr}},
    {"",
     "AbobeFolderCreate",
     {TR("Folder was created"), TR("Warning while creating folder: %1"),
      TR("Folder can't be created: %1"), nullptr}},
    {"", "Terminate", {nullptr, nullptr, TR("Configurator was terminated: %1"), nullptr}},
    {"",
     "MoveProblemFile",
     {TR("Problem file was moved to the folder for problem files"),
      TR("Warning while moving problem file: %1"),
      TR("Problem file can't be moved to the folder for problem files: %1"), nullptr}},
    {"",
     "StartUp",
     {TR("Server was started"), TR("Warning starting server: %1"),
      TR("Server can't be started: %1"), nullptr}},
    {"",
     "Checkpoint",
     {TR("Checkpoint operation completed"), TR("Warning for checkpoint: %1"),
      TR("Checkpoint error: %1"), nullptr}},
    {"",
     "SubmitPoint",
     {TR("Submit point operation completed"), TR("Warning for submit point: %1"),
      TR("Submit point error: %1"), nullptr}},
    {"",
     "JobAssembler",
     {TR("Job assemble operation completed"), TR("Warning for job assemble: %1"),
      TR("Job assemble error: %1"), nullptr}},
    {"",
     "JobDismantler",
     {TR("Job dismantle operation completed"), TR("Warning for job dismantle: %1"),
      TR("Job dismantle error: %1"), nullptr}},

    // Server control
    {"Control",
     "Start flow",
     {TR("Flow was started"), TR("Warning while starting flow: %1"),
      TR("Flow can't be started: %1"), nullptr}},
    {"Control",
     "Stop flow",
     {TR("Flow was stopped"), TR("Warning while stopping flow: %1"),
      TR("Flow can't be stopped: %1"), nullptr}},
    {"Control", "Process flow", {nullptr, nullptr, TR("Error while processing flow: %1"), nullptr}},
    {"Control",
     "Load plugins",
     {TR("Configurator %1 was loaded"), TR("Warning while loading configurator: %1"),
      TR("Configurator can't be loaded: %1"), nullptr}},
    {"Control",
     "Load flows",
     {TR("Flow was loaded"), TR("Warning while loading flow: %1"), TR("Flow can't be loaded: %1"),
      nullptr}},
    {"Control",
     "Validate",
     {TR("Flow was validated"), TR("Warning while validating flow: %1"), TR("Flow is invalid: %1"),
      nullptr}},
    {"Control",
     "RenameFlow",
     {TR("Flow was renamed"), TR("Warning while renaming flow: %1"),
      TR("Flow can't be renamed: %1"), nullptr}},
    {"Control", "CleanUp", {TR("Performing server clean up: %1"), nullptr, nullptr, nullptr}},
    {"Control",
     "AlertConnect",
     {TR("Connected successfully"), TR("Connection warning: %1"),
      TR("Alert can't be sent. Connect error: %1"), nullptr}},
    {"Control",
     "AlertSend",
     {TR("Sent successfully"), TR("Send warning: %1"), TR("Alert can't be sent. Error: %1"),
      nullptr}},
    {"Control",
     "AlertDisconnect",
     {TR("Disconnected successfully"), TR("Disconnect warning: %1"),
      TR("Disconnect error while sending alert: %1"), nullptr}},
    {"Control",
     "AcceptClient",
     {TR("ZARVELclient accepted"), TR("Warning accepting ZARVELclient: %1"),
      TR("Error accepting ZARVELclient: %1"), nullptr}},

    // Script host control
    {"ScripterControl",
     "Open package",
     {TR("Script package was opened"), TR("Warning while opening script package: %1"),
      TR("Script package can't be opened: %1"), nullptr}},
    {"ScripterControl",
     "Save package",
     {TR("Script package was saved"), TR("Warning while saving script package: %1"),
      TR("Script package can't be saved: %1"), nullptr}},
    {"ScripterControl",
     "ScripterStartup",
     {TR("Scripter was started successfully"), TR("Warning while starting Scripter: %1"),
      TR("Failed to start Scripter"), nullptr}},
    {"ScripterControl", "Script run up", {TR("%1"), TR("Warning: %1"), TR("Error: %1"), nullptr}},
    {"ScripterControl",
     "Execute script",
     {TR("Script was executed"), TR("Warning while executing script: %1"),
      TR("Script can't be executed: %1"), nullptr}},
    {"ScripterControl",
     "Evaluating a script expression",
     {TR("The result of evaluating a script expression: %1"),
      TR("Warning while evaluating a script expression: %1"),
      TR("Error while evaluating a script expression: %1"), nullptr}},

    // Moving files
    {"Move",
     "ArrivalRemove",
     {TR("File or folder was removed since no suitable connection found"),
      TR("Warning while removing file or folder: %1"), TR("File or folder can't be removed"),
      nullptr}},
    {"Move",
     "Calculate",
     {TR("File priority was calculated"), TR("Warning while calculating file priority: %1"),
      TR("File priority can not be calculated"), nullptr}},

    // Email
    {"Email",
     "Receive:Connect",
     {TR("Receiving: connected to host"), TR("Receiving: warning while connecting to host: %1"),
      TR("Receiving: can't connect to host: %1"), nullptr}},
    {"Email",
     "Receive:Receive",
     {TR("Receiving: message received"), TR("Receiving: warning while receiving message: %1"),
      TR("Receiving: can't receive message: %1"), nullptr}},
    {"Email",
     "Receive:Rename",
     {TR("Receiving: file or folder renamed"),
      TR("Receiving: warning while renaming file or folder: %1"),
      TR("Receiving: can't rename file or folder: %1"), nullptr}},
    {"Email",
     "Receive:Move",
     {TR("Receiving: file or folder moved"),
      TR("Receiving: warning while moving file or folder: %1"),
      TR("Receiving: can't move file or folder: %1"), nullptr}},
    {"Email",
     "Receive:Abort",
     {TR("Receiving: aborted"), TR("Receiving: warning while aborting: %1"),
      TR("Receiving: can't abort: %1"), nullptr}},
    {"Email",
     "Receive:Disconnect",
     {TR("Receiving: disconnected from host"),
      TR("Receiving: warning while disconnecting from host: %1"),
      TR("Receiving: can't disconnect from host: %1"), nullptr}},
    {"Email",
     "Receive:Delete",
     {TR("Receiving: delete message from host"),
      TR("Receiving: warning while deleting message from host: %1"),
      TR("Receiving: can't delete message from host: %1"), nullptr}},
    {"Email",
     "Send:Remove",
     {TR("Sending: file or folder removed"),
      TR("Sending: warning while removing file or folder: %1"),
      TR("Sending: can't remove file or folder: %1"), nullptr}},
    {"Email",
     "Send:Connect",
     {TR("Sending: connected to host"), TR("Sending: warning while connecting to host: %1"),
      TR("Sending: can't connect to host: %1"), nullptr}},
    {"Email",
     "Compress",
     {TR("Job folder compressed"), TR("Warning while compressed job folder: %1"),
      TR("Can't compress job folder: %1"), nullptr}},
    {"Email",
     "Send:Send",
     {TR("Sending: message sent"), TR("Sending: warning while sending message: %1"),
      TR("Sending: can't send message: %1"), nullptr}},
    {"Email",
     "Send:Abort",
     {TR("Sending: aborted"), TR("Sending: warning while aborting: %1"),
      TR("Sending: can't abort: %1"), nullptr}},

    // FTP
    {"FTP",
     "Receive:Set passive",
     {TR("Downloading: passive mode was set"),
      TR("Downloading: warning while setting passive mode: %1"),
      TR("Downloading: passive mode can't be set: %1"), nullptr}},
    {"FTP",
     "Receive:Set transfer mode",
     {TR("Downloading: transfer mode was set"),
      TR("Downloading: warning while setting transfer mode: %1"),
      TR("Downloading: transfer mode can't be set: %1"), nullptr}},
    {"FTP",
     "Receive:Set proxy info",
     {TR("Downloading: proxy settings was set"),
      TR("Downloading: warning while setting proxy information: %1"),
      TR("Downloading: proxy settings can't be set: %1"), nullptr}},
    {"FTP",
     "Receive:Connect",
     {TR("Downloading: connected to host"), TR("Downloading: warning while connecting to host: %1"),
      TR("Downloading: can't connect to host: %1"), nullptr}},
    {"FTP",
     "Receive:Login",
     {TR("Downloading: logged in"), TR("Downloading: warning while logging in: %1"),
      TR("Downloading: can't log in: %1"), nullptr}},
    {"FTP",
     "Receive:Download",
     {TR("Downloading: file or folder downloaded"),
      TR("Downloading: warning while downloading: %1"),
      TR("Downloading: can't download file or folder: %1"), nullptr}},
    {"FTP",
     "Receive:Check dir",
     {TR("Downloading: directory was checked"),
      TR("Downloading: warning while checking directory: %1"),
      TR("Downloading: can't check directory: %1"), nullptr}},
    {"FTP",
     "Receive:List dir",
     {TR("Downloading: directory was listed"),
      TR("Downloading: warning while listing directory: %1"),
      TR("Downloading: can't list directory: %1"), nullptr}},
    {"FTP",
     "Receive:Abort",
     {TR("Downloading: aborted"), TR("Downloading: warning while aborting: %1"),
      TR("Downloading: can't abort: %1"), nullptr}},
    {"FTP",
     "Receive:Delete",
     {TR("Downloading: file or folder deleted"),
      TR("Downloading: warning while deleting file or folder: %1"),
      TR("Downloading: can't delete file or folder: %1"), nullptr}},
    {"FTP",
     "Receive:Clean up",
     {TR("Downloading: cleaned up"), TR("Downloading: warning while clean up: %1"),
      TR("Downloading: can't cleaned up: %1"), nullptr}},
    {"FTP",
     "Send:Set passive",
     {TR("Uploading: passive mode was set"),
      TR("Uploading: warning while setting passive mode: %1"),
      TR("Uploading: passive mode can't be set: %1"), nullptr}},
    {"FTP",
     "Send:Set transfer mode",
     {TR("Uploading: transfer mode was set"),
      TR("Uploading: warning while setting transfer mode: %1"),
      TR("Uploading: transfer mode can't be set: %1"), nullptr}},
    {"FTP",
     "Send:Set proxy info",
     {TR("Uploading: proxy settings was set"),
      TR("Uploading: warning while setting proxy information: %1"),
      TR("Uploading: proxy settings can't be set: %1"), nullptr}},
    {"FTP",
     "Send:Connect",
     {TR("Uploading: connected to host"), TR("Uploading: warning while connecting to host: %1"),
      TR("Uploading: can't connect to host: %1"), nullptr}},
    {"FTP",
     "Send:Login",
     {TR("Uploading: logged in"), TR("Uploading: warning while logging in: %1"),
      TR("Uploading: can't log in: %1"), nullptr}},
    {"FTP",
     "Send:Upload",
     {TR("Uploading: file or folder uploaded"), TR("Uploading: warning while uploading: %1"),
      TR("Uploading: can't upload file or folder: %1"), nullptr}},
    {"FTP",
     "Send:Change dir",
     {TR("Uploading: directory was changed"), TR("Uploading: warning while changing directory: %1"),
      TR("Uploading: can't change directory: %1"), nullptr}},
    {"FTP",
     "Send:Remove",
     {TR("Uploading: file or folder removed"),
      TR("Uploading: warning while removing file or folder: %1"),
      TR("Uploading: can't remove file or folder: %1"), nullptr}},
    {"FTP",
     "Send:Abort",
     {TR("Uploading: aborted"), TR("Uploading: warning while aborting: %1"),
      TR("Uploading: can't abort: %1"), nullptr}},
    {"FTP",
     "Send:Delete",
     {TR("Uploading: file or folder deleted"),
      TR("Uploading: warning while deleting file or folder: %1"),
      TR("Uploading: can't delete file or folder: %1"), nullptr}},

    // Script element
    {"Script",
     "Execute script",
     {TR("Script was executed"), TR("Warning while executing script: %1"),
      TR("Script can't be executed: %1"), nullptr}},

    // Metadata
    {"Metadata",
     "MDPickup::AttachDataset",
     {TR("Metadata was attached to asset"), TR("Warning while attaching metadata to asset: %1"),
      TR("Failed to attach metadata to asset"), nullptr}},
    {"Metadata",
     "MDPickup::CheckAsset",
     {TR("Asset was checked"), TR("Warning while checking asset: %1"),
      TR("Asset can't be checked: %1"), nullptr}},
    {"Metadata",
     "MDPickup::FindDataset",
     {TR("Dataset was found"), TR("Warning while finding dataset: %1"),
      TR("Dataset can't be found: %1"), nullptr}},
    {"Metadata",
     "MDPickup::FindAsset",
     {TR("Asset was found"), TR("Warning while finding asset: %1"), TR("Asset can't be found: %1"),
      nullptr}},
    {"Metadata",
     "MDPickup::CheckMetadata",
     {TR("Metadata was checked"), TR("Warning while checking metadata: %1"),
      TR("Metadata can't be checked: %1"), nullptr}},

    // Compression
    {"Compress",
     "Compress",
     {TR("File or folder was compressed"), TR("Warning while compressing file or folder: %1"),
      TR("File or folder can't be compressed: %1"), nullptr}},
    {"Compress",
     "Uncompress",
     {TR("File or folder was uncompressed"), TR("Warning while uncompressing file or folder: %1"),
      TR("File or folder can't be uncompressed: %1"), nullptr}},

    // Transformations
    {"XSLT transform",
     "XSLT:Process file",
     {TR("File was transformed"), TR("Warning while transforming file: %1"),
      TR("File can't be transformed: %1"), nullptr}},
    {"Automator",
     "Automator:Process file",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},

    // Desktop applications driven by script
    {"Acrobat",
     "Kill process",
     {TR("Process was killed"), TR("Warning while killing process: %1"),
      TR("Process can't be killed: %1"), nullptr}},
    {"Acrobat",
     "Set enable JavaScript",
     {TR("JavaScript was enabled"), TR("Warning while enabling JavaScript: %1"),
      TR("JavaScript can't be enabled: %1"), nullptr}},
    {"Acrobat",
     "Start",
     {TR("Acrobat started"), TR("Warning while starting Acrobat: %1"),
      TR("Can't start Acrobat: %1"), nullptr}},
    {"Acrobat",
     "Script done",
     {TR("Script returns successful"), TR("Warning while execution script: %1"),
      TR("Script error: %1"), nullptr}},
    {"Distiller",
     "Initialize",
     {TR("Distiller was initialized"), TR("Warning while initializing Distiller: %1"),
      TR("Distiller can't be initialized: %1"), nullptr}},
    {"Distiller",
     "Distill",
     {TR("File was distilled"), TR("Warning while distilling file: %1"),
      TR("File can't be distilled: %1"), TR("%1")}},
    {"Illustrator",
     "Script done",
     {TR("Script returns successful"), TR("Warning while execution script: %1"),
      TR("Script returns error: %1"), nullptr}},
    {"InDesign",
     "Script done",
     {TR("Script returns successful"), TR("Warning while execution script: %1"),
      TR("Script returns error: %1"), nullptr}},
    {"InDesign",
     "InDesignFolderCreate",
     {TR("Folder was created"), TR("Warning while creating folder: %1"),
      TR("Folder can't be created: %1"), nullptr}},

    // Command-line applications: a processing operation and "Start" each
    {"pdfColorConvert",
     "Convert",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("Error while processing file: %1"), nullptr}},
    {"pdfColorConvert",
     "Start",
     {TR("pdfColorConvert started"), TR("Warning while starting pdfColorConvert: %1"),
      TR("Can't start pdfColorConvert: %1"), nullptr}},
    {"pdfCorrect",
     "Correct",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("Error while processing file: %1"), nullptr}},
    {"pdfCorrect",
     "Start",
     {TR("pdfCorrect started"), TR("Warning while starting pdfCorrect: %1"),
      TR("Can't start pdfCorrect: %1"), nullptr}},
    {"PDF Enhancer",
     "Enhance",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"PDF Enhancer",
     "Start",
     {TR("PDF Enhancer started"), TR("Warning while starting PDF Enhancer: %1"),
      TR("Can't start PDF Enhancer: %1"), nullptr}},
    {"pdfInspektor",
     "Inspect",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"pdfInspektor",
     "Start",
     {TR("pdfInspektor started"), TR("Warning while starting pdfInspektor: %1"),
      TR("Can't start pdfInspektor: %1"), nullptr}},
    {"Photoshop",
     "Script done",
     {TR("Script returns successful"), TR("Warning while execution script: %1"),
      TR("Script returns error: %1"), nullptr}},
    {"Photoshop",
     "Minimize",
     {TR("Photoshop has been minimized"), TR("Warning while minimizing Photoshop"),
      TR("Can't minimize Photoshop"), nullptr}},
    {"PDFCreator",
     "Start",
     {TR("PDF Creator started"), TR("Warning while starting PDF Creator: %1"),
      TR("Can't start PDF Creator: %1"), nullptr}},
    {"PDFCreator",
     "Create",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"PDFCreator",
     "Get configuration list",
     {TR("Configuration list was received"), TR("Warning while getting configuration list: %1"),
      TR("Configuration list can't be received: %1"), nullptr}},
    {"PDFServerToolkit",
     "Start",
     {TR("PDF Server Toolkit started"), TR("Warning while starting PDF Server Toolkit: %1"),
      TR("Can't start PDF Server Toolkit: %1"), nullptr}},
    {"PDFServerToolkit",
     "Distill",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"PDFspy",
     "Start",
     {TR("PDFspy started"), TR("Warning while starting PDFspy: %1"), TR("Can't start PDFspy: %1"),
      nullptr}},
    {"PDFspy",
     "Spy",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"PDFspy",
     "MDPickup::AttachDataset",
     {TR("Metadata was attached to asset"), TR("Warning while attaching metadata to asset: %1"),
      TR("Failed to attach metadata to asset"), nullptr}},
    {"FlightCheck",
     "Start",
     {TR("FlightCheck started"), TR("Warning while starting FlightCheck: %1"),
      TR("Can't start FlightCheck: %1"), nullptr}},
    {"FlightCheck",
     "Flight check",
     {TR("File was processed"), TR("Warning while processing file: %1"),
      TR("File can't be processed: %1"), nullptr}},
    {"Pitstop Server",
     "Pitstop:Process file",
     {TR("Processing pdf file: %1"), TR("Warning while processing file: %1"),
      TR("Error while processing file: %1"), nullptr}},
};

// Display names of modules, looked up by moduleDisplayName(). The two lists differ: "Name" and
// "Client" have a display name but no catalogue rows, while "ScripterControl", "Metadata" and
// several others have rows but no display name, so their lookup answers null.
const struct
{
    // Matched exactly against the stored module word, as in CatalogueRow::module.
    const char *module;
    // A marked, untranslated source text, like the catalogue texts.
    const char *displayName;
} kModuleNames[] = {
    {"Control", TR("Server control")},
    {"Move", TR("Move files")},
    {"Email", TR("Email send/receive")},
    {"FTP", TR("FTP download/upload")},
    {"Name", TR("Naming files")},
    {"Compress", TR("Compress/Uncompress")},
    {"Client", TR("Client connection")},
    {"Script", TR("Script element")},
    {"PDFspy", TR("Apago PDFspy")},
    {"XSLT transform", TR("XSLT transform")},
    {"Automator", TR("Apple Automator")},
    {"Acrobat", TR("Adobe Acrobat Professional")},
    {"Distiller", TR("Adobe Acrobat Distiller")},
    {"Illustrator", TR("Adobe Illustrator")},
    {"InDesign", TR("Adobe InDesign")},
    {"Photoshop", TR("Adobe Photoshop")},
    {"pdfColorConvert", TR("callas pdfColorConvert")},
    {"pdfCorrect", TR("callas pdfCorrect")},
    {"pdfInspektor", TR("callas pdfInspektor")},
    {"PDF Enhancer", TR("Apago PDF Enhancer")},
    {"Pitstop Server", TR("PitStop Server")},
};

#undef TR

// Two levels (module, then operation) rather than one combined key, so that a look-up
// needs no string of its own: formatting a page of log entries does thousands of them.
struct Tables
{
    // Rows with an empty module, keyed by operation; they match an entry whatever its module.
    QHash<QString, const CatalogueRow *> byOperation;
    // Module word, then operation, then row. The inner lookup reuses the caller's operation
    // string, so no combined key is built for each look-up.
    QHash<QString, QHash<QString, const CatalogueRow *>> byModule;
    // Module word to its marked display name; the pointer refers to a literal with static storage,
    // so it stays valid for the whole run.
    QHash<QString, const char *> moduleNames;
};

// Returns the one shared index of kRows and kModuleNames. It is built on the first call from any
// of the public functions and never changed afterwards.
const Tables &tables()
{
    // Built once; a function-local static is initialised thread-safely, and the tables are
    // only read afterwards, which QHash allows from any number of threads.
    static const Tables instance = [] {
        // Filled locally and moved into the static, so no reader ever sees a half-built table.
        Tables t;
        for (const CatalogueRow &row : kRows) {
            // Built once per row and shared by both branches below. Latin-1 is enough because
            // every key in kRows is plain ASCII.
            const QString operation = QString::fromLatin1(row.operation);
            // An empty module sends the row to byOperation. Otherwise operator[] creates the
            // module's inner hash on its first row. insert() replaces an existing key, so a later
            // row with the same pair would win, and only one row per key is ever reachable.
            if (*row.module == '\0')
                t.byOperation.insert(operation, &row);
            else
                t.byModule[QString::fromLatin1(row.module)].insert(operation, &row);
        }
        // Same rule as the rows: a repeated module word would keep only its last display name.
        for (const auto &name : kModuleNames)
            t.moduleNames.insert(QString::fromLatin1(name.module), name.displayName);
        return t;
    }();
    return instance;
}

// Maps a stored severity word, as written by severityWord(), to the text column. The comparison is
// exact: "Warning" or " info" fall through to -1.
int textColumn(const QString &type)
{
    if (type == QLatin1String("info"))
        return ColumnInfo;
    if (type == QLatin1String("warning"))
        return ColumnWarning;
    if (type == QLatin1String("error"))
        return ColumnError;
    if (type == QLatin1String("progress"))
        return ColumnProgress;
    // "start", "end" and any other word have no text column, so messageCatalogueText() answers
    // null for them before touching the tables.
    return -1;
}

} // namespace

// Returns the catalogue's source text for an entry, or null when there is none; a non-null result
// points into static storage. For example, ("warning", "FTP", "Receive:Login") has no
// operation-alone row, so it finds the FTP row and returns its warning column, "Downloading:
// warning while logging in: %1". And ("error", "Control", "Remove") is answered by the
// operation-alone "Remove" row even though the module is "Control".
const char *messageCatalogueText(const QString &type, const QString &module,
                                 const QString &operation)
{
    // Checked first, so an unknown type never builds the tables or searches them.
    const int column = textColumn(type);
    if (column < 0)
        return nullptr;
    const Tables &t = tables();

    // The operation-alone rows apply whatever the module, but only to the three
    // basic types.
    if (column != ColumnProgress) {
        // Skipped for progress because no operation-alone row has a progress text.
        const auto it = t.byOperation.constFind(operation);
        // A row that exists but has no text for this column does not end the search. For example,
        // ("info", "Control", "Terminate") finds the "Terminate" row with a null info text and
        // goes on to the module rows, where "Control" has no "Terminate" row, so the answer is
        // null.
        if (it != t.byOperation.constEnd() && it.value()->texts[column])
            return it.value()->texts[column];
    }

    // An unknown or empty module ends the search with null; an empty module never has an entry in
    // byModule.
    const auto moduleIt = t.byModule.constFind(module);
    if (moduleIt == t.byModule.constEnd())
        return nullptr;
    // Only the entry's own module is searched: an operation that exists under another module does
    // not match.
    const auto it = moduleIt->constFind(operation);
    if (it == moduleIt->constEnd())
        return nullptr;
    // May still be null when the matching row has no text for this column, such as a progress
    // entry for any row but "Distiller"/"Distill".
    return it.value()->texts[column];
}

// Null for a module that has no entry in kModuleNames, including the empty module of
// operation-alone rows. Otherwise it returns the untranslated display name.
const char *moduleDisplayName(const QString &module)
{
    const Tables &t = tables();
    const auto it = t.moduleNames.constFind(module);
    return it == t.moduleNames.constEnd() ? nullptr : it.value();
}

// Counts the entries in the built tables, not the rows of kRows. A row that repeated an earlier
// (module, operation) pair would count once here, while messageCatalogueKeys() lists it once per
// row.
int messageCatalogueSize()
{
    const Tables &t = tables();
    // Starts with the operation-alone rows, then adds each module's operations.
    qsizetype count = t.byOperation.size();
    for (const auto &operations : t.byModule)
        count += operations.size();
    // The table has about a hundred rows, so the conversion to int cannot overflow.
    return int(count);
}

// Lists the key of every row in table order, built directly from kRows. Operation-alone rows come
// first, with an empty module string, and a repeated pair would appear once per row.
QList<QPair<QString, QString>> messageCatalogueKeys()
{
    QList<QPair<QString, QString>> keys;
    // One pair per row, so the list never grows while it is filled.
    keys.reserve(qsizetype(std::size(kRows)));
    for (const CatalogueRow &row : kRows)
        keys.append(qMakePair(QString::fromLatin1(row.module), QString::fromLatin1(row.operation)));
    return keys;
}

} // namespace CVCore
