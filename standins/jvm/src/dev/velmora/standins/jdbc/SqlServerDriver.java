package dev.velmora.standins.jdbc;

import com.fasterxml.jackson.databind.JsonNode;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.Driver;
import java.sql.DriverManager;
import java.sql.DriverPropertyInfo;
import java.sql.SQLException;
import java.sql.SQLFeatureNotSupportedException;
import java.util.Properties;
import java.util.logging.Logger;

/**
 * JDBC driver for "jdbc:sqlserver://" URLs on the local platform.
 *
 * <p>It checks the login the way the metadata server does (an access token from the
 * identity endpoint in the "accessToken" property, or the SQL login's user and password)
 * and then serves the connection from the PostgreSQL database named by databaseName at
 * the URL's host and port, logged in as the backend role of metadb.json.
 */
public final class SqlServerDriver implements Driver {
    private static final Driver POSTGRES = new org.postgresql.Driver();

    static {
        try {
            DriverManager.registerDriver(new SqlServerDriver());
        } catch (SQLException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    @Override
    public boolean acceptsURL(String url) {
        return ConnectionUrl.accepts(url);
    }

    @Override
    public Connection connect(String url, Properties info) throws SQLException {
        if (!acceptsURL(url)) {
            return null;  // not ours: DriverManager asks the next driver
        }
        ConnectionUrl parsed = ConnectionUrl.parse(url);
        Properties props = info == null ? new Properties() : info;

        String token = props.getProperty("accessToken");
        if (token != null) {
            Login.checkToken(token, Login.stateFile("identity.json"));
        } else {
            String user = setting(props, parsed, "user", "userName");
            String password = setting(props, parsed, "password");
            if (user == null || password == null) {
                throw Login.failed(user == null ? "" : user);
            }
            Login.checkPassword(user, password, Login.stateFile("metadb.json"));
        }

        String database = setting(props, parsed, "databaseName", "database");
        if (database == null || database.isEmpty()) {
            throw new SQLException("The connection URL names no databaseName.", "08001");
        }
        JsonNode metadb = Login.stateFile("metadb.json");
        Properties backend = new Properties();
        backend.setProperty("user", metadb.path("backend_user").asText());
        backend.setProperty("password", metadb.path("backend_password").asText());
        backend.setProperty("stringtype", "unspecified");
        backend.setProperty("options", "-c search_path=dbo,public");
        String applicationName = setting(props, parsed, "applicationName");
        backend.setProperty("ApplicationName", applicationName == null ? "velmora" : applicationName);

        String host = parsed.host.contains(":") ? "[" + parsed.host + "]" : parsed.host;
        String backendUrl = "jdbc:postgresql://" + host + ":" + parsed.port + "/"
                + URLEncoder.encode(database, StandardCharsets.UTF_8);
        Connection connection;
        try {
            connection = POSTGRES.connect(backendUrl, backend);
        } catch (SQLException e) {
            throw new SQLException("Cannot open database \"" + database + "\" requested by the login. "
                    + e.getMessage(), e.getSQLState(), 4060, e);
        }
        return ConnectionHandler.wrap(connection);
    }

    /** A connection setting from the properties, else from the URL (keys case-insensitive). */
    private static String setting(Properties props, ConnectionUrl url, String... keys) {
        for (String key : keys) {
            for (String name : props.stringPropertyNames()) {
                if (name.equalsIgnoreCase(key)) {
                    return props.getProperty(name);
                }
            }
        }
        return url.get(keys);
    }

    @Override
    public DriverPropertyInfo[] getPropertyInfo(String url, Properties info) {
        return new DriverPropertyInfo[0];
    }

    @Override
    public int getMajorVersion() {
        return 1;
    }

    @Override
    public int getMinorVersion() {
        return 0;
    }

    @Override
    public boolean jdbcCompliant() {
        return false;
    }

    @Override
    public Logger getParentLogger() throws SQLFeatureNotSupportedException {
        throw new SQLFeatureNotSupportedException();
    }
}
