package dev.velmora.standins.jdbc;

import java.sql.SQLException;
import java.util.Map;
import java.util.TreeMap;

/**
 * A parsed "jdbc:sqlserver://host[\instance][:port][;key=value]*" URL.
 *
 * <p>Keys are case-insensitive. A value may be wrapped in braces to hold ';' or '='
 * ("{a;b}"), with "}}" standing for a literal '}'. The instance name is accepted and
 * ignored: the port (default 1433) says where to connect.
 */
final class ConnectionUrl {
    static final String PREFIX = "jdbc:sqlserver://";
    static final int DEFAULT_PORT = 1433;

    final String host;
    final int port;
    private final Map<String, String> properties = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);

    private ConnectionUrl(String host, int port) {
        this.host = host;
        this.port = port;
    }

    static boolean accepts(String url) {
        return url != null && url.regionMatches(true, 0, PREFIX, 0, PREFIX.length());
    }

    /** The value of the first of {@code keys} present in the URL, else null. */
    String get(String... keys) {
        for (String key : keys) {
            String value = properties.get(key);
            if (value != null) {
                return value;
            }
        }
        return null;
    }

    static ConnectionUrl parse(String url) throws SQLException {
        String rest = url.substring(PREFIX.length());
        int end = rest.indexOf(';');
        String server = end < 0 ? rest : rest.substring(0, end);
        Map<String, String> properties = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        if (end >= 0) {
            parseProperties(rest.substring(end + 1), properties);
        }

        String host = server;
        String portText = null;
        int colon = server.lastIndexOf(':');
        if (colon >= 0) {
            host = server.substring(0, colon);
            portText = server.substring(colon + 1);
        }
        int backslash = host.indexOf('\\');
        if (backslash >= 0) {
            host = host.substring(0, backslash);
        }
        if (host.isEmpty()) {
            host = properties.getOrDefault("serverName", "localhost");
        }
        if (portText == null) {
            portText = properties.get("portNumber");
        }
        int port = DEFAULT_PORT;
        if (portText != null && !portText.isEmpty()) {
            try {
                port = Integer.parseInt(portText.trim());
            } catch (NumberFormatException e) {
                throw new SQLException("The port number " + portText + " is not valid.", "08001");
            }
        }
        ConnectionUrl parsed = new ConnectionUrl(host, port);
        parsed.properties.putAll(properties);
        return parsed;
    }

    private static void parseProperties(String text, Map<String, String> into) throws SQLException {
        int i = 0;
        int n = text.length();
        while (i < n) {
            int eq = text.indexOf('=', i);
            int semi = text.indexOf(';', i);
            if (eq < 0 || (semi >= 0 && semi < eq)) {
                // "key" without a value, or an empty segment: nothing to keep
                if (!text.substring(i, semi < 0 ? n : semi).isBlank()) {
                    throw new SQLException("The connection string contains a badly formed name or value.", "08001");
                }
                i = semi < 0 ? n : semi + 1;
                continue;
            }
            String key = text.substring(i, eq).trim();
            i = eq + 1;
            StringBuilder value = new StringBuilder();
            if (i < n && text.charAt(i) == '{') {
                i++;
                boolean closed = false;
                while (i < n) {
                    char c = text.charAt(i++);
                    if (c == '}') {
                        if (i < n && text.charAt(i) == '}') {
                            value.append('}');
                            i++;
                        } else {
                            closed = true;
                            break;
                        }
                    } else {
                        value.append(c);
                    }
                }
                if (!closed) {
                    throw new SQLException("The connection string contains a badly formed name or value.", "08001");
                }
                int next = text.indexOf(';', i);
                i = next < 0 ? n : next + 1;
            } else {
                int next = text.indexOf(';', i);
                value.append(text.substring(i, next < 0 ? n : next).trim());
                i = next < 0 ? n : next + 1;
            }
            if (!key.isEmpty()) {
                into.put(key, value.toString());
            }
        }
    }
}
