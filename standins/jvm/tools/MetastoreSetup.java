import java.io.BufferedReader;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Properties;
import java.util.Set;

import javax.jdo.PersistenceManager;
import javax.xml.parsers.DocumentBuilderFactory;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.hive.conf.HiveConf;
import org.apache.hadoop.hive.metastore.HiveMetaStore;
import org.apache.hadoop.hive.metastore.ObjectStore;
import org.apache.hadoop.security.alias.CredentialProvider;
import org.apache.hadoop.security.alias.CredentialProviderFactory;
import org.datanucleus.api.jdo.JDOPersistenceManagerFactory;
import org.datanucleus.store.schema.SchemaAwareStoreManager;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/**
 * Set-up of the local platform's Hive metastore in PostgreSQL (run by scripts/metadb.sh,
 * as a single-file program on the class path of pyspark's jars and .local/jars):
 *
 * <pre>
 *   MetastoreSetup credentials PROVIDER
 *       stores the password read from standard input as the metastore's connection
 *       password in the Hadoop credential store PROVIDER (e.g. localjceks://file/...),
 *       where Hive finds it through hadoop.security.credential.provider.path
 *   MetastoreSetup schema URL USER PROVIDER WAREHOUSE
 *       makes every table of the metastore in the (empty or partly made) database of
 *       the JDBC URL, as USER, in this one process; then starts the metastore once, which
 *       records the schema version and adds the default database (at WAREHOUSE) and the
 *       default roles; then adds the id counter of every metastore class
 * </pre>
 *
 * Sessions then run with the schema's lazy creation off: made this way, the tables are
 * exactly those Hive's own object store would make, and no two applications ever race
 * in the schema's DDL.
 */
public final class MetastoreSetup {

  static final String PASSWORD_KEY = "javax.jdo.option.ConnectionPassword";
  static final String MODEL_PACKAGE_FILE = "package.jdo";

  private MetastoreSetup() {
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 2 && args[0].equals("credentials")) {
      storeCredentials(args[1]);
    } else if (args.length == 5 && args[0].equals("schema")) {
      makeSchema(args[1], args[2], args[3], args[4]);
    } else {
      System.err.println("usage: MetastoreSetup credentials PROVIDER < password\n"
          + "       MetastoreSetup schema URL USER PROVIDER WAREHOUSE");
      System.exit(2);
    }
    // DataNucleus and Hive leave non-daemon threads behind
    System.exit(0);
  }

  static void storeCredentials(String provider) throws Exception {
    String password;
    try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
      password = in.readLine();
    }
    if (password == null || password.isEmpty()) {
      throw new IllegalArgumentException("no password on standard input");
    }
    Configuration conf = new Configuration(false);
    conf.set(CredentialProviderFactory.CREDENTIAL_PROVIDER_PATH, provider);
    CredentialProvider store = CredentialProviderFactory.getProviders(conf).get(0);
    if (store.getCredentialEntry(PASSWORD_KEY) != null) {
      store.deleteCredentialEntry(PASSWORD_KEY);
    }
    store.createCredentialEntry(PASSWORD_KEY, password.toCharArray());
    store.flush();
  }

  static void makeSchema(String url, String user, String provider, String warehouse) throws Exception {
    HiveConf conf = new HiveConf();
    conf.set("javax.jdo.option.ConnectionURL", url);
    conf.set("javax.jdo.option.ConnectionDriverName", "org.postgresql.Driver");
    conf.set("javax.jdo.option.ConnectionUserName", user);
    conf.set(CredentialProviderFactory.CREDENTIAL_PROVIDER_PATH, provider);
    conf.set("datanucleus.connectionPoolingType", "NONE");
    // one process: the tables its first start needs may be made as they are used
    conf.set("datanucleus.schema.autoCreateAll", "true");
    conf.set("hive.metastore.schema.verification", "false");
    conf.set("hive.metastore.schema.verification.record.version", "true");
    conf.set("hive.metastore.warehouse.dir", warehouse);
    conf.set("fs.dbfs.impl", "dev.velmora.standins.fs.DbfsFileSystem");

    List<String[]> classes = modelClasses();
    Set<String> names = new LinkedHashSet<>();
    for (String[] c : classes) {
      names.add(c[0]);
    }

    ObjectStore store = new ObjectStore();
    store.setConf(conf);
    PersistenceManager pm = store.getPersistenceManager();
    try {
      JDOPersistenceManagerFactory pmf = (JDOPersistenceManagerFactory) pm.getPersistenceManagerFactory();
      SchemaAwareStoreManager tables = (SchemaAwareStoreManager) pmf.getNucleusContext().getStoreManager();
      tables.createSchemaForClasses(names, new Properties());
    } finally {
      pm.close();
    }

    // The metastore's first start: the schema version, the default database and roles.
    HiveMetaStore.HMSHandler handler = new HiveMetaStore.HMSHandler("velmora-setup", conf, true);
    handler.shutdown();

    addIdCounters(url, user, conf.getPassword(PASSWORD_KEY), classes);
  }

  /**
   * Every persistent class of Hive's model ({class name, table, id column}), from the
   * model's own mapping file.
   */
  static List<String[]> modelClasses() throws Exception {
    List<String[]> out = new ArrayList<>();
    try (InputStream in = MetastoreSetup.class.getClassLoader().getResourceAsStream(MODEL_PACKAGE_FILE)) {
      if (in == null) {
        throw new IllegalStateException(MODEL_PACKAGE_FILE + " of hive-metastore is not on the class path");
      }
      DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
      factory.setValidating(false);
      factory.setFeature("http://apache.org/xml/features/nonvalidating/load-external-dtd", false);
      Document doc = factory.newDocumentBuilder().parse(in);
      NodeList packages = doc.getElementsByTagName("package");
      for (int i = 0; i < packages.getLength(); i++) {
        Element pkg = (Element) packages.item(i);
        NodeList items = pkg.getElementsByTagName("class");
        for (int j = 0; j < items.getLength(); j++) {
          Element cls = (Element) items.item(j);
          String idColumn = null;
          NodeList ids = cls.getElementsByTagName("datastore-identity");
          if (ids.getLength() > 0) {
            NodeList cols = ((Element) ids.item(0)).getElementsByTagName("column");
            if (cols.getLength() > 0) {
              idColumn = ((Element) cols.item(0)).getAttribute("name");
            }
          }
          out.add(new String[] {pkg.getAttribute("name") + "." + cls.getAttribute("name"),
              cls.getAttribute("table"), idColumn});
        }
      }
    }
    return out;
  }

  /**
   * The row of SEQUENCE_TABLE from which each class's ids are taken (the next free id),
   * so that no two applications ever add the same counter at once on first use.
   */
  static void addIdCounters(String url, String user, char[] password, List<String[]> classes)
      throws Exception {
    Properties props = new Properties();
    props.setProperty("user", user);
    props.setProperty("password", new String(password));
    try (Connection con = DriverManager.getConnection(url, props)) {
      con.setAutoCommit(false);
      for (String[] c : classes) {
        if (c[1].isEmpty() || c[2] == null || c[2].isEmpty()) {
          continue;
        }
        long next;
        try (Statement st = con.createStatement();
             ResultSet rs = st.executeQuery("SELECT COALESCE(MAX(" + quoted(c[2]) + "), 0) + 1 FROM "
                 + quoted(c[1]))) {
          rs.next();
          next = rs.getLong(1);
        }
        try (PreparedStatement ps = con.prepareStatement(
            "INSERT INTO \"SEQUENCE_TABLE\" (\"SEQUENCE_NAME\", \"NEXT_VAL\") SELECT ?, ? "
                + "WHERE NOT EXISTS (SELECT 1 FROM \"SEQUENCE_TABLE\" WHERE \"SEQUENCE_NAME\" = ?)")) {
          ps.setString(1, c[0]);
          ps.setLong(2, next);
          ps.setString(3, c[0]);
          ps.executeUpdate();
        }
      }
      con.commit();
    }
  }

  /** A table or column name of the model as the schema spells it (upper case, quoted). */
  static String quoted(String identifier) {
    return "\"" + identifier.toUpperCase(Locale.ROOT).replace("\"", "\"\"") + "\"";
  }
}
