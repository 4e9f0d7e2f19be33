// velmora.sqllink: DBconnection, the token-authenticated connection to the
// metadata database.
//
// Every fn_get_connection call reads the service principal's secrets afresh, asks
// the identity provider for a new token through a new MSAL confidential client and
// opens a new JDBC connection in the Spark driver's JVM with that token as its only
// property. Nothing is kept on the object but its three attributes; the token and
// the secrets are never printed, stored or logged, nor kept in the frames of a
// failure's traceback, and no server or database name adds to the JDBC URL.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr const char* kScope = kSecretScope;
constexpr const char* kTenantIdKey = "QVA-SPN-TenantId";
constexpr const char* kClientIdKey = "QVA-SPN-ClientId";
constexpr const char* kClientSecretKey = "QVA-SPN-ClientSecret";

void init(py::object self, py::object database, py::object server, py::object spark1) {
  self.attr("database") = std::move(database);
  self.attr("server") = std::move(server);
  self.attr("spark") = std::move(spark1);
}

// Keeping the principal's secrets and the token out of failure texts: MSAL's failures
// name the authority, and with it the tenant id (a URL that cannot be reached, a
// tenant the identity provider does not know), and an error of the identity provider
// may name the client id. Such a failure reaches the caller with each secret replaced
// (velmora/errors.hpp, `without_secrets`).

// The MSAL client application, with the deployment's discovery and TLS settings.
py::object client_application(const py::object& client_id, const py::object& client_secret,
                              const std::string& authority) {
  py::dict options;
  if (!setting_flag("msal_instance_discovery")) options["instance_discovery"] = false;
  if (py::object bundle = setting("msal_ca_bundle"); !bundle.is_none()) {
    // A deployment that names its own CA bundle trusts exactly that bundle: the HTTP
    // session ignores REQUESTS_CA_BUNDLE and the like, which would otherwise win.
    py::object http = cached_module("requests").attr("Session")();
    http.attr("verify") = bundle;
    http.attr("trust_env") = false;
    options["http_client"] = http;
  }
  // Looked up on every call (not cached), like any attribute of a Python module.
  py::object application = cached_module("msal").attr("ConfidentialClientApplication");
  return application(client_id, client_secret, authority, **options);
}

// ---------------------------------------------------------------- secrets in logs and tracebacks
//
// Besides failure texts, two more places could show a secret or the token:
// - log records: py4j logs every command it sends at DEBUG (the token among the
//   arguments of setProperty), the HTTP libraries log their request lines (the tenant
//   in the authority's path). While a connection is being opened, every log record
//   whose text holds one of its secrets has it replaced, whatever the logger or level.
// - the frames of a failure's traceback: MSAL's and the HTTP libraries' frames keep
//   the client secret, the tenant and the client id among their locals. A failure
//   leaves with the locals of those frames cleared (files and lines stay).

// The secrets that log records must not show, one entry per connection being opened
// (threads may open connections at the same time). Guarded by the GIL.
std::list<std::vector<std::string>>& log_secrets() {
  static auto* active = new std::list<std::vector<std::string>>();
  return *active;
}

// The logging module's record factory, wrapped once per process: a record whose text
// holds an active secret gets the redacted text (and no arguments). A record whose
// text cannot be formed is left as it is.
void install_log_redaction() {
  static bool installed = false;
  if (installed) return;
  py::handle logging = cached_module("logging");
  py::object previous = logging.attr("getLogRecordFactory")();
  py::cpp_function factory([previous](py::args args, py::kwargs kwargs) -> py::object {
    py::object record = previous(*args, **kwargs);
    if (log_secrets().empty()) return record;
    try {
      std::string text = py::str(record.attr("getMessage")()).cast<std::string>();
      std::vector<std::string> secrets;
      for (const auto& entry : log_secrets()) secrets.insert(secrets.end(), entry.begin(), entry.end());
      std::sort(secrets.begin(), secrets.end(),
                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      std::string shown = redacted(text, secrets);
      if (shown != text) {
        record.attr("msg") = py::str(shown);
        record.attr("args") = py::tuple();
      }
    } catch (py::error_already_set&) {
    }
    return record;
  });
  logging.attr("setLogRecordFactory")(factory);
  installed = true;
}

// Keeps `secrets` out of log records for as long as the object lives.
class SecretsOutOfLogs {
 public:
  explicit SecretsOutOfLogs(std::vector<std::string> secrets) {
    install_log_redaction();
    entry_ = log_secrets().insert(log_secrets().end(), std::move(secrets));
  }
  ~SecretsOutOfLogs() { log_secrets().erase(entry_); }
  SecretsOutOfLogs(const SecretsOutOfLogs&) = delete;
  SecretsOutOfLogs& operator=(const SecretsOutOfLogs&) = delete;

 private:
  std::list<std::vector<std::string>>::iterator entry_;
};

// The server and the database name go into the JDBC URL as they are, in their text
// form. A ";", "=" or blank would let a name add connection properties (or change
// one), so such a name is refused before the identity provider is asked for a token.
std::string url_part(const py::object& value, const char* what) {
  py::str text(value);
  PyObject* s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == ';' || c == '=' || Py_UNICODE_ISSPACE(c)) {
      fail_argument_value(what, "cannot go into the JDBC URL: it must hold no ';', '=' or blank",
                          text);
    }
  }
  return text.cast<std::string>();
}

py::object open_connection(py::object self) {
  py::object dbutils = self.attr("get_dbutils")();
  py::object tenant_id = read_secret(dbutils, kScope, kTenantIdKey);
  py::object client_id = read_secret(dbutils, kScope, kClientIdKey);
  py::object client_secret = read_secret(dbutils, kScope, kClientSecretKey);
  const auto secrets = secret_texts({tenant_id, client_id, client_secret});
  SecretsOutOfLogs quiet(secrets);

  std::string url = "jdbc:sqlserver://" + url_part(self.attr("server"), "server") +
                    ";databaseName=" + url_part(self.attr("database"), "database");
  std::string authority = setting_text("authority_base_url") + py::str(tenant_id).cast<std::string>();

  py::object token = without_secrets(secrets, [&] {
    py::object app = client_application(client_id, client_secret, authority);
    py::list scopes;
    scopes.append(py::str(setting_text("database_token_scope")));
    py::object response = app.attr("acquire_token_for_client")(py::arg("scopes") = scopes);
    // A refused request answers without "access_token": the KeyError names the key
    // and nothing of the response, which may echo request details.
    return response.attr("__getitem__")("access_token");
  });
  SecretsOutOfLogs quiet_token(secret_texts({token}));

  // The driver's failures (server unreachable, login refused) carry neither token nor
  // secret; should one ever do, it is redacted as above.
  py::object con = without_secrets(secret_texts({token, tenant_id, client_id, client_secret}), [&] {
    py::object spark = self.attr("spark");
    py::object props = spark::jvm_class(spark, "java.util.Properties")();
    props.attr("setProperty")("accessToken", token);
    return spark::jvm_class(spark, "java.sql.DriverManager").attr("getConnection")(url, props);
  });
  velmora::print(con);
  return con;
}

py::object fn_get_connection(py::object self) {
  try {
    return open_connection(self);
  } catch (py::error_already_set& err) {
    clear_traceback_locals(err, Tracebacks::with_earlier);
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(sqllink, m) {
  m.doc() = "The token-authenticated connection to the metadata database.";
  // The module cannot be used without MSAL, so it fails to load without it.
  cached_module("msal");

  PyClass(m, "DBconnection",
          "Opens connections to the metadata database, authenticated with a new "
          "service-principal token on every call.")
      .def("__init__", &init, py::arg("database"), py::arg("server"), py::arg("spark1"))
      .def("get_dbutils", &session_dbutils,
           "The workspace-utilities handle: DBUtils on the session, else the notebook's dbutils.")
      .def("fn_get_connection", &fn_get_connection,
           "A new open JDBC connection to the metadata database, with a new token.");
}
