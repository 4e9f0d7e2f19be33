package dev.velmora.standins.catalog;

import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.catalyst.FunctionIdentifier;
import org.apache.spark.sql.catalyst.TableIdentifier;
import org.apache.spark.sql.catalyst.expressions.Expression;
import org.apache.spark.sql.catalyst.parser.ParameterContext;
import org.apache.spark.sql.catalyst.parser.ParseException;
import org.apache.spark.sql.catalyst.parser.ParserInterface;
import org.apache.spark.sql.catalyst.plans.logical.LogicalPlan;
import org.apache.spark.sql.types.DataType;
import org.apache.spark.sql.types.StructType;

import scala.Option;
import scala.collection.immutable.Seq;

/**
 * Hands everything to the session's parser, except that a table name
 * {@code <catalog>.<schema>.<table>} naming a {@link ForwardingCatalog} is accepted where
 * only {@code <schema>.<table>} would parse (parseTableIdentifier). Delta's table builder
 * ({@code DeltaTable.create(spark).tableName("tolvane_dev.silver.t")}) checks the name that
 * way before it resolves it by its parts; since the forwarding catalog's tables are the
 * session catalog's, the two-part reading names the same table.
 */
public class CatalogTableNameParser implements ParserInterface {

  private final SparkSession session;
  private final ParserInterface delegate;

  public CatalogTableNameParser(SparkSession session, ParserInterface delegate) {
    this.session = session;
    this.delegate = delegate;
  }

  @Override
  public TableIdentifier parseTableIdentifier(String sqlText) throws ParseException {
    try {
      return delegate.parseTableIdentifier(sqlText);
    } catch (ParseException e) {
      Seq<String> parts;
      try {
        parts = delegate.parseMultipartIdentifier(sqlText);
      } catch (ParseException ignored) {
        throw e;
      }
      if (parts.length() == 3 && isForwardingCatalog(parts.apply(0))) {
        return new TableIdentifier(parts.apply(2), Option.apply(parts.apply(1)), Option.apply(parts.apply(0)));
      }
      throw e;
    }
  }

  private boolean isForwardingCatalog(String name) {
    String impl;
    try {
      impl = session.sessionState().conf().getConfString("spark.sql.catalog." + name, null);
    } catch (RuntimeException e) {
      return false;
    }
    if (impl == null) {
      return false;
    }
    try {
      Class<?> c = Class.forName(impl.trim(), false, Thread.currentThread().getContextClassLoader());
      return ForwardingCatalog.class.isAssignableFrom(c);
    } catch (ClassNotFoundException | LinkageError e) {
      return ForwardingCatalog.class.getName().equals(impl.trim());
    }
  }

  @Override
  public LogicalPlan parsePlan(String sqlText) throws ParseException {
    return delegate.parsePlan(sqlText);
  }

  @Override
  public LogicalPlan parsePlanWithParameters(String sqlText, ParameterContext context) throws ParseException {
    return delegate.parsePlanWithParameters(sqlText, context);
  }

  @Override
  public Expression parseExpression(String sqlText) throws ParseException {
    return delegate.parseExpression(sqlText);
  }

  @Override
  public FunctionIdentifier parseFunctionIdentifier(String sqlText) throws ParseException {
    return delegate.parseFunctionIdentifier(sqlText);
  }

  @Override
  public Seq<String> parseMultipartIdentifier(String sqlText) throws ParseException {
    return delegate.parseMultipartIdentifier(sqlText);
  }

  @Override
  public LogicalPlan parseQuery(String sqlText) throws ParseException {
    return delegate.parseQuery(sqlText);
  }

  @Override
  public StructType parseRoutineParam(String sqlText) throws ParseException {
    return delegate.parseRoutineParam(sqlText);
  }

  @Override
  public StructType parseTableSchema(String sqlText) throws ParseException {
    return delegate.parseTableSchema(sqlText);
  }

  @Override
  public DataType parseDataType(String sqlText) throws ParseException {
    return delegate.parseDataType(sqlText);
  }
}
