package dev.velmora.standins.eventhubs;

import java.io.Serializable;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Base64;
import java.util.EnumSet;
import java.util.Iterator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;

import org.apache.spark.eventhubs.EventHubsUtils;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.catalyst.InternalRow;
import org.apache.spark.sql.catalyst.expressions.GenericInternalRow;
import org.apache.spark.sql.catalyst.util.ArrayBasedMapData;
import org.apache.spark.sql.catalyst.util.GenericArrayData;
import org.apache.spark.sql.catalyst.util.MapData;
import org.apache.spark.sql.connector.catalog.SupportsRead;
import org.apache.spark.sql.connector.catalog.Table;
import org.apache.spark.sql.connector.catalog.TableCapability;
import org.apache.spark.sql.connector.catalog.TableProvider;
import org.apache.spark.sql.connector.expressions.Transform;
import org.apache.spark.sql.connector.read.InputPartition;
import org.apache.spark.sql.connector.read.PartitionReader;
import org.apache.spark.sql.connector.read.PartitionReaderFactory;
import org.apache.spark.sql.connector.read.Scan;
import org.apache.spark.sql.connector.read.ScanBuilder;
import org.apache.spark.sql.connector.read.streaming.MicroBatchStream;
import org.apache.spark.sql.connector.read.streaming.Offset;
import org.apache.spark.sql.sources.DataSourceRegister;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.StructType;
import org.apache.spark.sql.util.CaseInsensitiveStringMap;
import org.apache.spark.unsafe.types.UTF8String;

/**
 * The "eventhubs" streaming source of the local platform, in place of the Azure Event
 * Hubs connector: the same format name, options and row layout, over events that a
 * local sender writes (see {@link LocalEventStore}).
 *
 * <p>Options: "eventhubs.connectionString" (required, the text of
 * {@link EventHubsUtils#encrypt}; its Endpoint names the namespace, its EntityPath the
 * hub unless "ehName" does), "ehName", "eventhubs.consumerGroup" (default "$Default"),
 * "eventhubs.startingPosition" (JSON; an "offset" of "-1" reads from the start, anything
 * else from the end of the stream, which is also the default), "maxEventsPerTrigger".
 * Other options are accepted and ignored, as the connector ignores options it does not
 * know. A schema given by the caller is accepted and ignored: rows always have the
 * connector's layout.
 *
 * <p>The store's root folder is the session setting "spark.velmora.eventhubs.root",
 * else the folder "_eventhubs" under the lake root ("fs.dbfs.root").
 */
public class EventHubsSourceProvider implements TableProvider, DataSourceRegister {

  public static final String ROOT_SETTING = "spark.velmora.eventhubs.root";

  static final StructType SCHEMA = new StructType()
      .add("body", DataTypes.BinaryType)
      .add("partition", DataTypes.StringType)
      .add("offset", DataTypes.StringType)
      .add("sequenceNumber", DataTypes.LongType)
      .add("enqueuedTime", DataTypes.TimestampType)
      .add("publisher", DataTypes.StringType)
      .add("partitionKey", DataTypes.StringType)
      .add("properties", DataTypes.createMapType(DataTypes.StringType, DataTypes.StringType))
      .add("systemProperties", DataTypes.createMapType(DataTypes.StringType, DataTypes.StringType));

  @Override
  public String shortName() {
    return "eventhubs";
  }

  @Override
  public StructType inferSchema(CaseInsensitiveStringMap options) {
    return SCHEMA;
  }

  @Override
  public boolean supportsExternalMetadata() {
    return true;
  }

  @Override
  public Table getTable(StructType schema, Transform[] partitioning, Map<String, String> properties) {
    return new EventHubsTable(new CaseInsensitiveStringMap(properties));
  }

  // ------------------------------------------------------------------ options

  /** Where the events of the hub named by the options live. */
  static LocalEventStore storeOf(CaseInsensitiveStringMap options) {
    String encrypted = options.get("eventhubs.connectionString");
    if (encrypted == null) {
      throw new IllegalArgumentException("the option eventhubs.connectionString is required");
    }
    String plain = EventHubsUtils.decrypt(encrypted);
    String namespace = null;
    String entity = null;
    for (String part : plain.split(";")) {
      int eq = part.indexOf('=');
      if (eq <= 0) {
        continue;
      }
      String key = part.substring(0, eq).trim().toLowerCase(Locale.ROOT);
      String value = part.substring(eq + 1).trim();
      if (key.equals("endpoint")) {
        String host = value.replaceFirst("^[a-zA-Z]+://", "");
        int slash = host.indexOf('/');
        namespace = slash < 0 ? host : host.substring(0, slash);
      } else if (key.equals("entitypath")) {
        entity = value;
      }
    }
    if (namespace == null || namespace.isEmpty()) {
      throw new IllegalArgumentException("the connection string has no Endpoint");
    }
    String hub = options.getOrDefault("ehName", entity);
    if (hub == null || hub.isEmpty()) {
      throw new IllegalArgumentException("no event hub named: set ehName or EntityPath");
    }
    for (String name : new String[] {namespace, hub}) {
      if (name.contains("/") || name.contains("\\") || name.equals("..") || name.equals(".")) {
        throw new IllegalArgumentException("not a valid namespace or event hub name: " + name);
      }
    }
    return new LocalEventStore(root(), namespace, hub);
  }

  static Path root() {
    SparkSession session = SparkSession.active();
    String configured = session.conf().get(ROOT_SETTING, null);
    if (configured != null && !configured.isEmpty()) {
      return Paths.get(configured);
    }
    String lake = session.sparkContext().hadoopConfiguration().get("fs.dbfs.root");
    if (lake == null || lake.isEmpty()) {
      lake = System.getProperty("java.io.tmpdir");
    }
    return Paths.get(lake, "_eventhubs");
  }

  // ------------------------------------------------------------------ table and scan

  static final class EventHubsTable implements Table, SupportsRead {
    private final CaseInsensitiveStringMap options;

    EventHubsTable(CaseInsensitiveStringMap options) {
      this.options = options;
    }

    @Override
    public String name() {
      return "eventhubs";
    }

    @Override
    @SuppressWarnings("deprecation")
    public StructType schema() {
      return SCHEMA;
    }

    @Override
    public Set<TableCapability> capabilities() {
      return EnumSet.of(TableCapability.MICRO_BATCH_READ);
    }

    @Override
    public ScanBuilder newScanBuilder(CaseInsensitiveStringMap scanOptions) {
      return () -> new Scan() {
        @Override
        public StructType readSchema() {
          return SCHEMA;
        }

        @Override
        public String description() {
          return "eventhubs";
        }

        @Override
        public MicroBatchStream toMicroBatchStream(String checkpointLocation) {
          return new EventHubsStream(options.isEmpty() ? scanOptions : options);
        }
      };
    }
  }

  static final class SeqOffset extends Offset {
    final long seq;

    SeqOffset(long seq) {
      this.seq = seq;
    }

    @Override
    public String json() {
      return Long.toString(seq);
    }
  }

  static final class EventHubsStream implements MicroBatchStream {
    private final LocalEventStore store;
    private final boolean fromStart;
    private final long maxPerTrigger;

    EventHubsStream(CaseInsensitiveStringMap options) {
      this.store = storeOf(options);
      this.store.requireExists();
      String position = options.get("eventhubs.startingPosition");
      this.fromStart = position != null && position.replace(" ", "").contains("\"offset\":\"-1\"");
      String max = options.get("maxEventsPerTrigger");
      this.maxPerTrigger = max == null ? Long.MAX_VALUE : Long.parseLong(max.trim());
      if (maxPerTrigger <= 0) {
        throw new IllegalArgumentException("maxEventsPerTrigger must be positive");
      }
    }

    @Override
    public Offset initialOffset() {
      return new SeqOffset(fromStart ? 0 : store.count());
    }

    @Override
    public Offset latestOffset() {
      return new SeqOffset(store.count());
    }

    @Override
    public Offset deserializeOffset(String json) {
      return new SeqOffset(Long.parseLong(json.trim()));
    }

    @Override
    public InputPartition[] planInputPartitions(Offset start, Offset end) {
      long from = ((SeqOffset) start).seq;
      long to = ((SeqOffset) end).seq;
      if (to > from && to - from > maxPerTrigger) {
        to = from + maxPerTrigger;
      }
      if (to <= from) {
        return new InputPartition[0];
      }
      return new InputPartition[] {new EventsPartition(from, store.range(from, to))};
    }

    @Override
    public PartitionReaderFactory createReaderFactory() {
      return new EventsReaderFactory();
    }

    @Override
    public void commit(Offset end) {
    }

    @Override
    public void stop() {
    }

    @Override
    public String toString() {
      return "eventhubs[" + store.folder().getFileName() + "]";
    }
  }

  static final class EventsPartition implements InputPartition {
    private static final long serialVersionUID = 1L;
    final long firstSeq;
    final ArrayList<String> events;

    EventsPartition(long firstSeq, List<String> events) {
      this.firstSeq = firstSeq;
      this.events = new ArrayList<>(events);
    }
  }

  static final class EventsReaderFactory implements PartitionReaderFactory, Serializable {
    private static final long serialVersionUID = 1L;

    @Override
    public PartitionReader<InternalRow> createReader(InputPartition partition) {
      EventsPartition p = (EventsPartition) partition;
      return new EventsReader(p);
    }
  }

  /** Turns the stored events into rows of the connector's layout. */
  static final class EventsReader implements PartitionReader<InternalRow> {
    private static final ObjectMapper JSON = new ObjectMapper();
    private final EventsPartition partition;
    private int next = -1;

    EventsReader(EventsPartition partition) {
      this.partition = partition;
    }

    @Override
    public boolean next() {
      next++;
      return next < partition.events.size();
    }

    @Override
    public InternalRow get() {
      long seq = partition.firstSeq + next;
      JsonNode event;
      try {
        event = JSON.readTree(partition.events.get(next));
      } catch (java.io.IOException e) {
        throw new IllegalStateException("event " + seq + " of the local event hub is not JSON", e);
      }
      JsonNode body = event.get("body");
      byte[] bytes = body == null || body.isNull() ? null : Base64.getDecoder().decode(body.asText());
      long enqueuedMillis = event.path("enqueuedTime").asLong(System.currentTimeMillis());
      Map<String, String> system = new java.util.LinkedHashMap<>();
      system.put("x-opt-sequence-number", Long.toString(seq));
      system.put("x-opt-offset", Long.toString(seq));
      system.put("x-opt-enqueued-time", Long.toString(enqueuedMillis));
      fill(system, event.get("systemProperties"));
      Map<String, String> props = new java.util.LinkedHashMap<>();
      fill(props, event.get("properties"));
      return new GenericInternalRow(new Object[] {
          bytes,
          UTF8String.fromString("0"),
          UTF8String.fromString(Long.toString(seq)),
          seq,
          enqueuedMillis * 1000L,
          text(event.get("publisher")),
          text(event.get("partitionKey")),
          map(props),
          map(system),
      });
    }

    private static void fill(Map<String, String> into, JsonNode node) {
      if (node == null || !node.isObject()) {
        return;
      }
      Iterator<Map.Entry<String, JsonNode>> it = node.fields();
      while (it.hasNext()) {
        Map.Entry<String, JsonNode> e = it.next();
        JsonNode v = e.getValue();
        into.put(e.getKey(), v == null || v.isNull() ? null : (v.isValueNode() ? v.asText() : v.toString()));
      }
    }

    private static UTF8String text(JsonNode node) {
      return node == null || node.isNull() ? null : UTF8String.fromString(node.asText());
    }

    private static MapData map(Map<String, String> values) {
      Object[] keys = new Object[values.size()];
      Object[] vals = new Object[values.size()];
      int i = 0;
      for (Map.Entry<String, String> e : values.entrySet()) {
        keys[i] = UTF8String.fromString(e.getKey());
        vals[i] = e.getValue() == null ? null : UTF8String.fromString(e.getValue());
        i++;
      }
      return new ArrayBasedMapData(new GenericArrayData(keys), new GenericArrayData(vals));
    }

    @Override
    public void close() {
    }
  }
}
