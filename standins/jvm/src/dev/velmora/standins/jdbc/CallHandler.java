package dev.velmora.standins.jdbc;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.sql.Array;
import java.sql.CallableStatement;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A "{call schema.name(?, ...)}" statement over PostgreSQL's CallableStatement, adding
 * what callers of SQL Server procedures rely on:
 *
 * <ul>
 *   <li>binding by parameter name ({@code setString("@fntid", v)}, {@code setNull("@x", type)},
 *       any {@code setXxx(String name, ...)}): the name, without its leading '@' and
 *       compared case-insensitively, is looked up among the function's argument names
 *       and bound to the parameter marker in that argument's position;</li>
 *   <li>a function returning void behaves like a procedure that selects nothing:
 *       execute() returns false and there is no result set.</li>
 * </ul>
 */
final class CallHandler implements InvocationHandler {
    private static final Pattern CALL = Pattern.compile(
            "\\s*\\{\\s*(?:\\?\\s*=\\s*)?call\\s+([^(}]+?)\\s*(?:\\((.*)\\))?\\s*}\\s*",
            Pattern.CASE_INSENSITIVE | Pattern.DOTALL);
    private static final String ARGUMENTS =
            "SELECT p.proargnames::text[], p.proargmodes::text[], p.pronargs"
            + " FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace"
            + " WHERE p.proname = ? AND ";

    private final Connection connection;
    private final Connection backend;
    private final CallableStatement statement;
    private final String sql;
    private Map<String, Integer> markerByName;
    private boolean voidResult;

    private CallHandler(Connection connection, Connection backend, CallableStatement statement, String sql) {
        this.connection = connection;
        this.backend = backend;
        this.statement = statement;
        this.sql = sql;
    }

    static CallableStatement wrap(Connection connection, Connection backend, CallableStatement statement, String sql) {
        return (CallableStatement) Proxy.newProxyInstance(CallHandler.class.getClassLoader(),
                new Class<?>[] {CallableStatement.class}, new CallHandler(connection, backend, statement, sql));
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        String name = method.getName();
        Class<?>[] types = method.getParameterTypes();
        if (name.startsWith("set") && types.length >= 2 && types[0] == String.class) {
            Class<?>[] positional = types.clone();
            positional[0] = int.class;
            Object[] positionalArgs = args.clone();
            positionalArgs[0] = marker((String) args[0]);
            return ConnectionHandler.delegate(statement, CallableStatement.class.getMethod(name, positional),
                    positionalArgs);
        }
        boolean noArgs = args == null || args.length == 0;
        switch (name) {
            case "execute":
                if (noArgs) {
                    return execute();
                }
                break;
            case "executeQuery":
                if (noArgs) {
                    if (!execute()) {
                        throw new SQLException("The statement did not return a result set.");
                    }
                    return statement.getResultSet();
                }
                break;
            case "executeUpdate":
                if (noArgs) {
                    if (execute()) {
                        throw new SQLException("A result set was generated for update.");
                    }
                    return 0;
                }
                break;
            case "getResultSet":
                return voidResult ? null : statement.getResultSet();
            case "getUpdateCount":
                return voidResult ? -1 : statement.getUpdateCount();
            case "getMoreResults":
                if (voidResult) {
                    return false;
                }
                break;
            case "getConnection":
                return connection;
            case "toString":
                if (noArgs) {
                    return "CallableStatement: " + sql;
                }
                break;
            case "hashCode":
                if (noArgs) {
                    return System.identityHashCode(proxy);
                }
                break;
            case "equals":
                if (args != null && args.length == 1 && types[0] == Object.class) {
                    return proxy == args[0];
                }
                break;
            default:
                break;
        }
        return ConnectionHandler.delegate(statement, method, args);
    }

    private boolean execute() throws SQLException {
        voidResult = false;
        if (!statement.execute()) {
            return false;
        }
        ResultSet result = statement.getResultSet();
        ResultSetMetaData meta = result.getMetaData();
        if (meta.getColumnCount() == 1 && "void".equals(meta.getColumnTypeName(1))) {
            result.close();
            voidResult = true;
            return false;
        }
        return true;
    }

    /** The 1-based parameter marker bound to the function argument called {@code name}. */
    private int marker(String name) throws SQLException {
        if (markerByName == null) {
            markerByName = lookUpArguments();
        }
        Integer marker = markerByName.get(normalize(name));
        if (marker == null) {
            throw new SQLException("Parameter " + name + " was not defined for stored procedure "
                    + procedureName() + ".", "07009");
        }
        if (marker == 0) {
            throw new SQLException("Parameter " + name + " of stored procedure " + procedureName()
                    + " is not given by a parameter marker in this call.", "07009");
        }
        return marker;
    }

    private static String normalize(String name) {
        String bare = name.startsWith("@") ? name.substring(1) : name;
        return bare.toLowerCase(Locale.ROOT);
    }

    private String procedureName() {
        Matcher m = CALL.matcher(sql);
        return m.matches() ? m.group(1) : sql;
    }

    private Map<String, Integer> lookUpArguments() throws SQLException {
        Matcher m = CALL.matcher(sql);
        if (!m.matches()) {
            throw new SQLException("Parameters can be bound by name only in a {call schema.name(?, ...)} statement.",
                    "07009");
        }
        List<String> qualified = nameParts(m.group(1));
        String function = qualified.get(qualified.size() - 1);
        String schema = qualified.size() >= 2 ? qualified.get(qualified.size() - 2) : null;
        int[] markers = argumentMarkers(m.group(2));

        List<List<String>> candidates = new ArrayList<>();
        String query = ARGUMENTS + (schema == null ? "pg_catalog.pg_function_is_visible(p.oid)" : "n.nspname = ?");
        try (PreparedStatement lookup = backend.prepareStatement(query)) {
            lookup.setString(1, function);
            if (schema != null) {
                lookup.setString(2, schema);
            }
            try (ResultSet rows = lookup.executeQuery()) {
                while (rows.next()) {
                    String[] names = strings(rows.getArray(1));
                    String[] modes = strings(rows.getArray(2));
                    int count = modes != null ? modes.length : rows.getInt(3);
                    List<String> inputs = new ArrayList<>();
                    for (int k = 0; k < count; k++) {
                        String mode = modes == null ? "i" : modes[k];
                        if (mode.equals("i") || mode.equals("b") || mode.equals("v")) {
                            inputs.add(names != null && k < names.length ? names[k] : "");
                        }
                    }
                    candidates.add(inputs);
                }
            }
        }
        candidates.removeIf(inputs -> inputs.size() < markers.length);
        if (candidates.size() > 1) {
            candidates.removeIf(inputs -> inputs.size() != markers.length);
        }
        if (candidates.isEmpty()) {
            throw new SQLException("Could not find stored procedure '" + m.group(1) + "'.", "42883");
        }
        if (candidates.size() > 1) {
            throw new SQLException("Stored procedure '" + m.group(1)
                    + "' is overloaded; its parameters cannot be bound by name.", "42725");
        }
        Map<String, Integer> result = new HashMap<>();
        List<String> inputs = candidates.get(0);
        for (int k = 0; k < inputs.size(); k++) {
            if (!inputs.get(k).isEmpty()) {
                result.put(normalize(inputs.get(k)), k < markers.length ? markers[k] : 0);
            }
        }
        return result;
    }

    private static String[] strings(Array array) throws SQLException {
        return array == null ? null : (String[]) array.getArray();
    }

    /** "schema"."Name" / schema.name parts, unquoted ones folded to lower case as PostgreSQL does. */
    static List<String> nameParts(String qualified) {
        List<String> parts = new ArrayList<>();
        int i = 0;
        int n = qualified.length();
        while (i < n) {
            StringBuilder part = new StringBuilder();
            if (qualified.charAt(i) == '"') {
                i++;
                while (i < n) {
                    char c = qualified.charAt(i++);
                    if (c == '"') {
                        if (i < n && qualified.charAt(i) == '"') {
                            part.append('"');
                            i++;
                        } else {
                            break;
                        }
                    } else {
                        part.append(c);
                    }
                }
            } else {
                int dot = qualified.indexOf('.', i);
                int end = dot < 0 ? n : dot;
                part.append(qualified.substring(i, end).trim().toLowerCase(Locale.ROOT));
                i = end;
            }
            parts.add(part.toString());
            while (i < n && (Character.isWhitespace(qualified.charAt(i)) || qualified.charAt(i) == '.')) {
                i++;
            }
        }
        return parts;
    }

    /**
     * For each top-level argument of the call, the 1-based number of its parameter marker
     * when the argument is a lone "?", else 0.
     */
    static int[] argumentMarkers(String arguments) {
        List<Integer> result = new ArrayList<>();
        if (arguments == null || arguments.isBlank()) {
            return new int[0];
        }
        int depth = 0;
        int markers = 0;
        char quote = 0;
        StringBuilder current = new StringBuilder();
        for (int i = 0; i < arguments.length(); i++) {
            char c = arguments.charAt(i);
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(') {
                depth++;
            } else if (c == ')') {
                depth--;
            } else if (c == '?') {
                markers++;
            } else if (c == ',' && depth == 0) {
                result.add(current.toString().trim().equals("?") ? markers : 0);
                current.setLength(0);
                continue;
            }
            current.append(c);
        }
        result.add(current.toString().trim().equals("?") ? markers : 0);
        return result.stream().mapToInt(Integer::intValue).toArray();
    }
}
