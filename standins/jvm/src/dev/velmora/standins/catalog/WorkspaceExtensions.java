package dev.velmora.standins.catalog;

import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.SparkSessionExtensions;
import org.apache.spark.sql.catalyst.parser.ParserInterface;

import scala.runtime.AbstractFunction1;
import scala.runtime.AbstractFunction2;
import scala.runtime.BoxedUnit;

/**
 * Session extensions of the local platform (listed in spark.sql.extensions after Delta's):
 * a parser that also accepts {@code <catalog>.<schema>.<table>} where Spark and Delta ask
 * for a two-part table name, when the catalog is a {@link ForwardingCatalog}.
 */
public class WorkspaceExtensions extends AbstractFunction1<SparkSessionExtensions, BoxedUnit> {

  public WorkspaceExtensions() {
  }

  @Override
  public BoxedUnit apply(SparkSessionExtensions extensions) {
    extensions.injectParser(new AbstractFunction2<SparkSession, ParserInterface, ParserInterface>() {
      @Override
      public ParserInterface apply(SparkSession session, ParserInterface parser) {
        return new CatalogTableNameParser(session, parser);
      }
    });
    return BoxedUnit.UNIT;
  }
}
