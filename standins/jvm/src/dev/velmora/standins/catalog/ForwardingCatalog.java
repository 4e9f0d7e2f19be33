package dev.velmora.standins.catalog;

import java.util.Map;
import java.util.Set;

import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.catalyst.analysis.NamespaceAlreadyExistsException;
import org.apache.spark.sql.catalyst.analysis.NoSuchFunctionException;
import org.apache.spark.sql.catalyst.analysis.NoSuchNamespaceException;
import org.apache.spark.sql.catalyst.analysis.NoSuchTableException;
import org.apache.spark.sql.catalyst.analysis.NonEmptyNamespaceException;
import org.apache.spark.sql.catalyst.analysis.TableAlreadyExistsException;
import org.apache.spark.sql.connector.catalog.CatalogPlugin;
import org.apache.spark.sql.connector.catalog.Changelog;
import org.apache.spark.sql.connector.catalog.ChangelogContext;
import org.apache.spark.sql.connector.catalog.Column;
import org.apache.spark.sql.connector.catalog.FunctionCatalog;
import org.apache.spark.sql.connector.catalog.Identifier;
import org.apache.spark.sql.connector.catalog.NamespaceChange;
import org.apache.spark.sql.connector.catalog.StagedTable;
import org.apache.spark.sql.connector.catalog.StagingTableCatalog;
import org.apache.spark.sql.connector.catalog.SupportsNamespaces;
import org.apache.spark.sql.connector.catalog.Table;
import org.apache.spark.sql.connector.catalog.TableCatalog;
import org.apache.spark.sql.connector.catalog.TableCatalogCapability;
import org.apache.spark.sql.connector.catalog.TableChange;
import org.apache.spark.sql.connector.catalog.TableInfo;
import org.apache.spark.sql.connector.catalog.TableSummary;
import org.apache.spark.sql.connector.catalog.TableWritePrivilege;
import org.apache.spark.sql.connector.catalog.functions.UnboundFunction;
import org.apache.spark.sql.connector.expressions.Transform;
import org.apache.spark.sql.connector.metric.CustomMetric;
import org.apache.spark.sql.types.StructType;
import org.apache.spark.sql.util.CaseInsensitiveStringMap;

/**
 * The workspace catalog of the local platform (spark.sql.catalog.tolvane_dev): the
 * three-part name {@code tolvane_dev.<schema>.<table>} is the table
 * {@code <schema>.<table>} of the session catalog, which is Delta's DeltaCatalog over
 * the Hive metastore. Every call is handed to that catalog unchanged; the identifiers
 * Spark passes here already lack the catalog part.
 *
 * <p>The session catalog is looked up on first use, from the catalog manager of the
 * active session (this plugin is created by, and belongs to, that session's catalog
 * manager).
 */
public class ForwardingCatalog implements StagingTableCatalog, SupportsNamespaces, FunctionCatalog {

  private String name;
  private volatile CatalogPlugin sessionCatalog;

  public ForwardingCatalog() {
  }

  @Override
  public void initialize(String name, CaseInsensitiveStringMap options) {
    this.name = name;
  }

  @Override
  public String name() {
    return name;
  }

  /** The session catalog (spark_catalog) of the active session. */
  protected CatalogPlugin sessionCatalog() {
    CatalogPlugin c = sessionCatalog;
    if (c == null) {
      synchronized (this) {
        c = sessionCatalog;
        if (c == null) {
          SparkSession spark = SparkSession.active();
          c = spark.sessionState().catalogManager().v2SessionCatalog();
          sessionCatalog = c;
        }
      }
    }
    return c;
  }

  private TableCatalog tables() {
    return (TableCatalog) sessionCatalog();
  }

  private StagingTableCatalog staging() {
    CatalogPlugin c = sessionCatalog();
    if (c instanceof StagingTableCatalog) {
      return (StagingTableCatalog) c;
    }
    throw new UnsupportedOperationException("catalog " + name + ": the session catalog "
        + c.getClass().getName() + " cannot stage tables; configure spark.sql.catalog.spark_catalog="
        + "org.apache.spark.sql.delta.catalog.DeltaCatalog");
  }

  private SupportsNamespaces namespaces() {
    return (SupportsNamespaces) sessionCatalog();
  }

  private FunctionCatalog functions() {
    return (FunctionCatalog) sessionCatalog();
  }

  @Override
  public String[] defaultNamespace() {
    return sessionCatalog().defaultNamespace();
  }

  // ---------------------------------------------------------------- tables

  @Override
  public Set<TableCatalogCapability> capabilities() {
    return tables().capabilities();
  }

  @Override
  public Identifier[] listTables(String[] namespace) throws NoSuchNamespaceException {
    return tables().listTables(namespace);
  }

  @Override
  public TableSummary[] listTableSummaries(String[] namespace)
      throws NoSuchNamespaceException, NoSuchTableException {
    return tables().listTableSummaries(namespace);
  }

  @Override
  public Table loadTable(Identifier ident) throws NoSuchTableException {
    return tables().loadTable(ident);
  }

  @Override
  public Table loadTable(Identifier ident, Set<TableWritePrivilege> writePrivileges) throws NoSuchTableException {
    return tables().loadTable(ident, writePrivileges);
  }

  @Override
  public Table loadTable(Identifier ident, String version) throws NoSuchTableException {
    return tables().loadTable(ident, version);
  }

  @Override
  public Table loadTable(Identifier ident, long timestamp) throws NoSuchTableException {
    return tables().loadTable(ident, timestamp);
  }

  @Override
  public Changelog loadChangelog(Identifier ident, ChangelogContext context, CaseInsensitiveStringMap options)
      throws NoSuchTableException {
    return tables().loadChangelog(ident, context, options);
  }

  @Override
  public void invalidateTable(Identifier ident) {
    tables().invalidateTable(ident);
  }

  @Override
  public boolean tableExists(Identifier ident) {
    return tables().tableExists(ident);
  }

  @Override
  @SuppressWarnings("deprecation")
  public Table createTable(Identifier ident, StructType schema, Transform[] partitions,
      Map<String, String> properties) throws TableAlreadyExistsException, NoSuchNamespaceException {
    return tables().createTable(ident, schema, partitions, properties);
  }

  @Override
  public Table createTable(Identifier ident, Column[] columns, Transform[] partitions,
      Map<String, String> properties) throws TableAlreadyExistsException, NoSuchNamespaceException {
    return tables().createTable(ident, columns, partitions, properties);
  }

  @Override
  public Table createTable(Identifier ident, TableInfo tableInfo)
      throws TableAlreadyExistsException, NoSuchNamespaceException {
    return tables().createTable(ident, tableInfo);
  }

  @Override
  public Table createTableLike(Identifier ident, TableInfo tableInfo, Table sourceTable)
      throws TableAlreadyExistsException, NoSuchNamespaceException {
    return tables().createTableLike(ident, tableInfo, sourceTable);
  }

  @Override
  public boolean useNullableQuerySchema() {
    return tables().useNullableQuerySchema();
  }

  @Override
  public Table alterTable(Identifier ident, TableChange... changes) throws NoSuchTableException {
    return tables().alterTable(ident, changes);
  }

  @Override
  public boolean dropTable(Identifier ident) {
    return tables().dropTable(ident);
  }

  @Override
  public boolean purgeTable(Identifier ident) {
    return tables().purgeTable(ident);
  }

  @Override
  public void renameTable(Identifier oldIdent, Identifier newIdent)
      throws NoSuchTableException, TableAlreadyExistsException {
    tables().renameTable(oldIdent, newIdent);
  }

  // ---------------------------------------------------------------- staged (atomic CTAS / RTAS)

  @Override
  @SuppressWarnings("deprecation")
  public StagedTable stageCreate(Identifier ident, StructType schema, Transform[] partitions,
      Map<String, String> properties) throws TableAlreadyExistsException, NoSuchNamespaceException {
    return staging().stageCreate(ident, schema, partitions, properties);
  }

  @Override
  public StagedTable stageCreate(Identifier ident, Column[] columns, Transform[] partitions,
      Map<String, String> properties) throws TableAlreadyExistsException, NoSuchNamespaceException {
    return staging().stageCreate(ident, columns, partitions, properties);
  }

  @Override
  public StagedTable stageCreate(Identifier ident, TableInfo tableInfo)
      throws TableAlreadyExistsException, NoSuchNamespaceException {
    return staging().stageCreate(ident, tableInfo);
  }

  @Override
  @SuppressWarnings("deprecation")
  public StagedTable stageReplace(Identifier ident, StructType schema, Transform[] partitions,
      Map<String, String> properties) throws NoSuchNamespaceException, NoSuchTableException {
    return staging().stageReplace(ident, schema, partitions, properties);
  }

  @Override
  public StagedTable stageReplace(Identifier ident, Column[] columns, Transform[] partitions,
      Map<String, String> properties) throws NoSuchNamespaceException, NoSuchTableException {
    return staging().stageReplace(ident, columns, partitions, properties);
  }

  @Override
  public StagedTable stageReplace(Identifier ident, TableInfo tableInfo)
      throws NoSuchNamespaceException, NoSuchTableException {
    return staging().stageReplace(ident, tableInfo);
  }

  @Override
  @SuppressWarnings("deprecation")
  public StagedTable stageCreateOrReplace(Identifier ident, StructType schema, Transform[] partitions,
      Map<String, String> properties) throws NoSuchNamespaceException {
    return staging().stageCreateOrReplace(ident, schema, partitions, properties);
  }

  @Override
  public StagedTable stageCreateOrReplace(Identifier ident, Column[] columns, Transform[] partitions,
      Map<String, String> properties) throws NoSuchNamespaceException {
    return staging().stageCreateOrReplace(ident, columns, partitions, properties);
  }

  @Override
  public StagedTable stageCreateOrReplace(Identifier ident, TableInfo tableInfo) throws NoSuchNamespaceException {
    return staging().stageCreateOrReplace(ident, tableInfo);
  }

  @Override
  public CustomMetric[] supportedCustomMetrics() {
    CatalogPlugin c = sessionCatalog();
    return c instanceof StagingTableCatalog
        ? ((StagingTableCatalog) c).supportedCustomMetrics() : new CustomMetric[0];
  }

  // ---------------------------------------------------------------- namespaces (schemas)

  @Override
  public String[][] listNamespaces() throws NoSuchNamespaceException {
    return namespaces().listNamespaces();
  }

  @Override
  public String[][] listNamespaces(String[] namespace) throws NoSuchNamespaceException {
    return namespaces().listNamespaces(namespace);
  }

  @Override
  public boolean namespaceExists(String[] namespace) {
    return namespaces().namespaceExists(namespace);
  }

  @Override
  public Map<String, String> loadNamespaceMetadata(String[] namespace) throws NoSuchNamespaceException {
    return namespaces().loadNamespaceMetadata(namespace);
  }

  @Override
  public void createNamespace(String[] namespace, Map<String, String> metadata)
      throws NamespaceAlreadyExistsException {
    namespaces().createNamespace(namespace, metadata);
  }

  @Override
  public void alterNamespace(String[] namespace, NamespaceChange... changes) throws NoSuchNamespaceException {
    namespaces().alterNamespace(namespace, changes);
  }

  @Override
  public boolean dropNamespace(String[] namespace, boolean cascade)
      throws NoSuchNamespaceException, NonEmptyNamespaceException {
    return namespaces().dropNamespace(namespace, cascade);
  }

  // ---------------------------------------------------------------- functions

  @Override
  public Identifier[] listFunctions(String[] namespace) throws NoSuchNamespaceException {
    return functions().listFunctions(namespace);
  }

  @Override
  public UnboundFunction loadFunction(Identifier ident) throws NoSuchFunctionException {
    return functions().loadFunction(ident);
  }

  @Override
  public boolean functionExists(Identifier ident) {
    return functions().functionExists(ident);
  }
}
