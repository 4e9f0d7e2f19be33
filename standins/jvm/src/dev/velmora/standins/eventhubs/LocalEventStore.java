package dev.velmora.standins.eventhubs;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

/**
 * The events of one local event hub: a folder {@code <root>/<namespace>/<hub>} holding
 * files named {@code *.jsonl}, each a batch of events written by a sender (one JSON
 * object a line), read in file-name order. An event's sequence number is its position
 * in that order, from 0. Senders write a file under another name and rename it, so a
 * reader never sees half a batch (standins/eventhubs_local.py is such a sender).
 */
final class LocalEventStore {

  private final Path folder;
  private final String hubName;

  LocalEventStore(Path root, String namespace, String hub) {
    this.folder = root.resolve(namespace).resolve(hub);
    this.hubName = hub;
  }

  Path folder() {
    return folder;
  }

  /** Fails clearly when the hub does not exist, as the service does. */
  void requireExists() {
    if (!Files.isDirectory(folder)) {
      throw new IllegalArgumentException(
          "The event hub '" + hubName + "' does not exist (local store " + folder + ")");
    }
  }

  private List<Path> files() {
    List<Path> out = new ArrayList<>();
    try (DirectoryStream<Path> ds = Files.newDirectoryStream(folder, "*.jsonl")) {
      for (Path p : ds) {
        if (!p.getFileName().toString().startsWith(".")) {
          out.add(p);
        }
      }
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
    Collections.sort(out);
    return out;
  }

  private static List<String> lines(Path file) {
    try {
      List<String> out = new ArrayList<>();
      for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
        if (!line.isBlank()) {
          out.add(line);
        }
      }
      return out;
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /** The number of events in the hub now. */
  long count() {
    requireExists();
    long n = 0;
    for (Path f : files()) {
      n += lines(f).size();
    }
    return n;
  }

  /** The events numbered from {@code start} (inclusive) to {@code end} (exclusive). */
  List<String> range(long start, long end) {
    requireExists();
    List<String> out = new ArrayList<>();
    long seq = 0;
    for (Path f : files()) {
      if (seq >= end) {
        break;
      }
      for (String line : lines(f)) {
        if (seq >= start && seq < end) {
          out.add(line);
        }
        seq++;
      }
    }
    if (seq < end) {
      throw new IllegalStateException(String.format(Locale.ROOT,
          "event hub '%s' holds %d events, fewer than the %d already read; was it emptied?",
          hubName, seq, end));
    }
    return out;
  }
}
