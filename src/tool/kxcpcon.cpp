// qorhbcon: the web operator of the daemon, run once from the command line.
//
// Two jobs, one per run, through one WebCP built here without a director,
// listener, agent-link operator or shared caches:
//   -r FILE         one request message (a file, or "-" for standard
//                   input) through WebCP::handleRequest; the answer's body
//                   and a line end go to standard output;
//   -x XSL XML      one stylesheet on one XML file through WebCP::httpSend,
//                   like xsltproc (every extension function is there); the
//                   result goes to standard output without a line end, or
//                   with -i back into the XML file. An empty result is
//                   written as nothing, as xsltproc writes it (the
//                   operator's empty page, one zero byte, is for the web
//                   front end). The directories of the stylesheet and of
//                   the XML file are allowed roots beside the configured
//                   ones: the user named both, and what they read beside
//                   them (includes, the input's DTD and entities,
//                   document() names) is the user's own.
// -n leaves the management agent alone; without it the operator is linked
// to the agent before the job and a failed link ends the run.
//
// Log records: only error records are shown, on standard error (main
// channel flags 1, the other channels 0); no log file is opened, so an
// unwritable log directory costs nothing.
//
// Output is written whole or not at all: every write is checked and
// repeated until all bytes are out. With -i the result goes into a
// temporary file in the working directory; it gets the input's owner and
// mode through its descriptor (fchown, then fchmod, since a change of owner
// clears set-ID bits), is flushed and closed, and only then renamed over
// the input. Any failure removes the temporary file, leaves the input as it
// was and ends with status 255.
//
// Exit statuses: 0 success or nothing to do; 1 no answer body; 148, 244 the
// operator's 404 (no stylesheet) and 500 (failed transformation); 255
// usage, failed start, unreadable input and failed output.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/intrusive_ptr.hpp>

#include "utils/FSUtils.h"
#include "transform/KXAMsgDocument.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPCommandLine.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/KXLProcess.h"
#include "KXLCore/KXLWriteAll.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXAXML/KXLBinary.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/PathGuard.h"
#include "xslext/XSLRegister.h"
#include "web/WebCP.h"
#include "KXLCore/vLog.h"

namespace {

const char* const kProgramName = "qorhbcon";
// Where the operator writes its answer in the response packet, and the body.
const char* const kAnswerPath = "/data/webcp";
const char* const kBodyPath = "/data/webcp/http_response/body";

// A new, empty message of the default protocol; null on failure.
KXL::KXLMessage* new_message() {
    KXL::KXLMsgFactorySP factory = KXL::KXLMsgFactory::find(KXL::KXLMsgFactory::defaultProtocol());
    return factory ? factory->createNew() : nullptr;
}

// The absolute form of path without "." and ".." segments; path itself when
// it names nothing.
std::string canonical_path(const char* path) {
    char buffer[PATH_MAX];
    return ::realpath(path, buffer) != nullptr ? buffer : path;
}

// The directory of a file named on the command line, canonical, with its
// closing "/".
std::string directory_of(const char* path) {
    const std::string canonical = canonical_path(path);
    return canonical.substr(0, canonical.rfind('/') + 1);
}

// Why the file at path gave no document: the system's reason when it
// cannot be opened for reading, else that its content is no document the
// parser accepts (the parser's own records say where). errno may be 0 or
// stale by now, so it is not asked.
std::string read_failure(const char* path) {
    if (std::strcmp(path, "-") == 0)
        return "no document the parser accepts";
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct stat st;
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (directory)
        return std::strerror(EISDIR);
    return "no document the parser accepts";
}

// The temporary output file of -i: closed and removed unless it was renamed
// over the input.
struct temporary_output {
    int fd = -1;
    std::string name;

    ~temporary_output() {
        if (fd >= 0)
            ::close(fd);
        if (!name.empty())
            ::unlink(name.c_str());
    }
};

}  // namespace

[[noreturn]] static void usage() {
    std::fprintf(stderr,
                 "%s [<options>]\n"
                 "\t-f,--config <file>\tread config from <file>\n"
                 "\t-r,--request <file>\tspecify input request\n"
                 "\t-d,--debug <level>\tspecify debug level\n"
                 "\t-c,--cache 0|1|2\tspecify cache level\n"
                 "\t-x,--xsltproc <xsl> <xml>\tprocess transformation like xsltproc utility\n"
                 "\t-i,--inplace\twrite result of transformation to input file (used only with "
                 "-x)\n"
                 "\t-n,--noconnect\tdo not connect to kxagent on start\n"
                 "\t-h,--help\tthis help\n",
                 kProgramName);
    std::exit(-1);
}

// The empty answer packet: packet/data/webcp.
static KXL::KXLMessage* new_packet() {
    KXL::auto_destroy<KXL::KXLMessage> packet(new_message());
    if (!packet || packet->create("packet") != 0)
        return nullptr;
    KXL::KXLIteratorPtr it(packet->newIterator());
    if (!it || it->newChild("data") != 0 || it->newChild(KXL::elem::webcp) != 0)
        return nullptr;
    return packet.release();
}

// Fills message from the file at path, or from standard input for "-".
static int load_xml(const char* path, KXL::KXLMessage* message) {
    if (message == nullptr)
        return -1;
    if (std::strcmp(path, "-") != 0) {
        const int rc = message->readFile(path);
        if (rc != 0)
            KXCP_ERROR() << "can't read file " << path << ": " << read_failure(path) << "."
                         << std::endl;
        return rc;
    }
    const std::string text{std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>()};
    const int rc = message->parseBuffer(text.c_str(), static_cast<int>(text.size()) + 1);
    if (rc != 0)
        KXCP_ERROR() << "failed to parse request from " << path << std::endl;
    return rc;
}

// The input of a transformation: a file is read with the parser options of
// every other document of the engine (those of xsltproc --xinclude);
// standard input as a request is. The file is the user's, read as named
// (also by a relative path with ".."), and keeps that name as its URI, as
// xsltproc keeps it: what it names beside itself ("../docs/x" from
// "../docs/in.xml") is read from its own directory (input_root_scope).
static int load_input(const char* path, KXAXML* message) {
    if (std::strcmp(path, "-") == 0)
        return load_xml(path, message);
    xmlDoc* document = xmlDocumentTraits::load(path);
    if (document == nullptr) {
        KXCP_ERROR() << "can't read file " << path << ": " << read_failure(path) << "."
                     << std::endl;
        return -1;
    }
    message->adoptDoc(document);
    return 0;
}

// The decoded answer body of the operator; 1 (logged) when there is none.
static int read_body(KXL::KXLMessageIterator* response, std::string& body) {
    if (response->seekRoot() != 0 || response->getValueBase64(body, kBodyPath) != 0) {
        KXCP_ERROR() << "Request processing failed." << std::endl;
        return 1;
    }
    return 0;
}

// Writes the body to fd; 0, or -1 (logged).
static int write_body(int fd, const std::string& body) {
    if (KXL::writeAll(fd, body) != 0) {
        KXCP_ERROR() << "failed to write the result: %m." << std::endl;
        return -1;
    }
    return 0;
}

static int process_xml(const char* path, WebCP* webcp) {
    KXL::auto_destroy<KXL::KXLMessage> request(new_message());
    KXL::auto_destroy<KXL::KXLMessage> response(new_packet());
    if (!request || !response) {
        KXCP_ERROR() << "failed to create messages." << std::endl;
        return -1;
    }
    const int rc = load_xml(path, request.get());
    if (rc != 0) {
        KXCP_ERROR() << "can't read file " << path << ": " << read_failure(path) << "."
                     << std::endl;
        return rc;
    }
    KXL::KXLIteratorPtr in(request->newIterator());
    KXL::KXLIteratorPtr out(response->newIterator());
    if (!in || !out || out->seek(kAnswerPath) != 0) {
        KXCP_ERROR() << "Request processing failed." << std::endl;
        return 1;
    }
    webcp->preProcess(in.get(), out.get());
    webcp->handleRequest(in.get(), out.get());
    webcp->postProcess(in.get(), out.get());

    std::string body;
    if (read_body(out.get(), body) != 0)
        return 1;
    body += '\n';
    return write_body(STDOUT_FILENO, body);
}

// A new file named after the base name of path, in the working directory.
static int create_tmp_file(const char* path, int* fd, std::string& name) {
    const char* slash = std::strrchr(path, '/');
    const std::string base = slash != nullptr ? slash + 1 : path;
    if (base.empty())
        return -1;
    const std::string pattern = base + ".XXXXXX";
    *fd = ZUL::FSUtils::openTmpFile(pattern, name);
    if (*fd < 0) {
        KXCP_ERROR() << "failed to create temporary output file " << pattern << ": %m."
                     << std::endl;
        return -1;
    }
    return 0;
}

// Gives the file open as fd and named from the place and attributes of the
// file to: its owner and group, then its mode, through the descriptor;
// flushes and closes it (fd is -1 afterwards) and renames it over to.
static int rename_file(int& fd, const char* from, const char* to) {
    struct stat st;
    if (::stat(to, &st) != 0) {
        KXCP_ERROR() << "failed to stat source data file '" << to << "': %m." << std::endl;
        return -1;
    }
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) {
        KXCP_ERROR() << "failed to set mode/ownership to resulting file '" << from << "': %m."
                     << std::endl;
        return -1;
    }
    const int closing = fd;
    fd = -1;
    if (::fsync(closing) != 0) {
        KXCP_ERROR() << "failed to flush resulting file '" << from << "': %m." << std::endl;
        ::close(closing);
        return -1;
    }
    if (::close(closing) != 0) {
        KXCP_ERROR() << "failed to close resulting file '" << from << "': %m." << std::endl;
        return -1;
    }
    if (::rename(from, to) != 0) {
        KXCP_ERROR() << "failed to rename '" << from << "' to '" << to << "': %m." << std::endl;
        return -1;
    }
    return 0;
}

static int process_xsl(const char* xsl, const char* xml, WebCP* webcp, int inplace) {
    KXL::auto_destroy<KXAXML> input(new KXAXML);
    KXL::auto_destroy<KXL::KXLMessage> response(new_packet());
    if (!response) {
        KXCP_ERROR() << "failed to create messages." << std::endl;
        return -1;
    }
    // The user named the XML file: what it reads beside itself (its DTD,
    // entities, XIncludes, document() names) may come from its directory.
    // Both files are the user's: what they read through entities and their
    // DTDs follows the rule of document(), xsl:include and xsl:import.
    user_input_scope checkedEntities;
    std::unique_ptr<input_root_scope> inputRoot;
    if (std::strcmp(xml, "-") != 0)
        inputRoot = std::make_unique<input_root_scope>(xml);
    const int loaded = load_input(xml, input.get());
    if (loaded != 0)
        return loaded;

    temporary_output temporary;
    if (std::strcmp(xml, "-") == 0)
        inplace = 0;
    else if (inplace && create_tmp_file(xml, &temporary.fd, temporary.name) != 0)
        return -1;

    KXL::KXLIteratorPtr in(input->newIterator());
    KXL::KXLIteratorPtr out(response->newIterator());
    if (!in || !out || out->seek(kAnswerPath) != 0) {
        KXCP_ERROR() << "Request processing failed." << std::endl;
        return 1;
    }
    // The stylesheet named on the command line is the user's own: its
    // directory is where its includes and documents may come from, beside
    // the configured directories.
    const std::string stylesheet = canonical_path(xsl);
    request_root_scope root(directory_of(xsl));
    webcp->preProcess(in.get(), out.get());
    const int result = webcp->httpSend(stylesheet, input.get(), out.get());
    webcp->postProcess(in.get(), out.get());
    if (result != 0) {
        KXCP_ERROR() << "Failed to handle request." << std::endl;
        if (result == 404)
            KXCP_ERROR() << "stylesheet '" << xsl << "' not found." << std::endl;
        else if (result == 500)
            KXCP_ERROR() << "stylesheet '" << xsl << "' cannot be loaded or applied." << std::endl;
        return result;
    }

    std::string body;
    if (read_body(out.get(), body) != 0)
        return 1;
    if (body.size() == 1 && body[0] == '\0')
        body.clear();  // the empty page: no text of a result holds a zero byte
    if (!inplace)
        return write_body(STDOUT_FILENO, body);
    if (write_body(temporary.fd, body) != 0 ||
        rename_file(temporary.fd, temporary.name.c_str(), xml) != 0)
        return -1;
    temporary.name.clear();  // it is the input now
    return 0;
}

int main(int argc, char* argv[]) {
    KXL::debug_level = 0;
    KXCPCommandLine cmd;
    cmd.programName = kProgramName;
    cmd.cacheLevel = 0;

    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"config", required_argument, nullptr, 'f'},
        {"request", required_argument, nullptr, 'r'},
        {"debug", optional_argument, nullptr, 'd'},
        {"cache", optional_argument, nullptr, 'c'},
        {"xsltproc", required_argument, nullptr, 'x'},
        {"inplace", no_argument, nullptr, 'i'},
        {"noconnect", no_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    const char* requestPath = nullptr;
    const char* stylesheetPath = nullptr;
    bool inplace = false;
    bool connect = true;
    for (int c; (c = getopt_long(argc, argv, "hpnf:r:d:c:x:i", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'f':
                cmd.configPath = optarg;
                break;
            case 'r':
                requestPath = optarg;
                break;
            case 'd':
                cmd.debugLevel = optarg != nullptr ? std::atoi(optarg) : 1;
                break;
            case 'c':
                break;  // the tool always runs at cache level 0
            case 'x':
                stylesheetPath = optarg;
                break;
            case 'i':
                inplace = true;
                break;
            case 'n':
                connect = false;
                break;
            default:
                usage();
        }
    }
    const char* xmlPath = optind < argc ? argv[optind] : nullptr;
    if ((stylesheetPath != nullptr && xmlPath == nullptr) || (inplace && stylesheetPath == nullptr))
        usage();

    mainLog.clearFlags(~0).setFlags(vLog::kStderr);
    agentLog.clearFlags(~0);
    transformationLog.clearFlags(~0);
    KXL::KXLMsgFactory::setDefaultProtocol(typeid(KXL::KXLBinary));

    KXCPApplicationPrototype* application = KXCPApplicationPrototype::instance();
    if (application->initialize(cmd) != 0)
        return -1;
    KXCP_LOG(1, mainLog) << "KXCPCON Started" << std::endl;

    boost::intrusive_ptr<WebCP> webcp(new WebCP);
    KXL::KXLMessage* held = webcp->swapConfiguration(nullptr);
    KXL::ifDestroy(held);
    webcp->setID("webcp");
    boost::intrusive_ptr<KXL::KXLEventLoopPrototype> loop(new KXL::KXLEventLoopPrototype);
    if (connect) {
        if (application->connect_agent(webcp) != 0)
            std::exit(-1);
        webcp->setEventLoop(loop);
    }
    boost::shared_ptr<KXCPConfiguration> configuration = application->configuration();
    webcp->setConfiguration(configuration->message().get());
    webcp->reconfigure();
    webcp->initAll();

    int result = 0;
    if (requestPath != nullptr)
        result = process_xml(requestPath, webcp.get());
    else if (stylesheetPath != nullptr)
        result = process_xsl(stylesheetPath, xmlPath, webcp.get(), inplace);

    webcp->setEventLoop(nullptr);
    webcp->initAccesser(nullptr);
    loop.reset();
    KXCP_LOG(1, mainLog) << "KXCPCON Finished" << std::endl;
    webcp.reset();
    return result;
}
