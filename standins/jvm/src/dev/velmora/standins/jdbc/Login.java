package dev.velmora.standins.jdbc;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.sql.SQLException;
import java.util.Base64;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * Login checks against the local platform's state folder ($VELMORA_STATE_DIR, else
 * ~/.velmora): access tokens against identity.json, SQL logins against metadb.json.
 *
 * <p>Failures never carry the token, the password or the reason a token was refused,
 * just as the real server answers only "Login failed".
 */
final class Login {
    static final String TOKEN_PRINCIPAL = "<token-identified principal>";
    private static final ObjectMapper JSON = new ObjectMapper();

    private Login() {
    }

    static Path stateDir() {
        String configured = System.getenv("VELMORA_STATE_DIR");
        if (configured == null || configured.isEmpty()) {
            return Paths.get(System.getProperty("user.home"), ".velmora");
        }
        if (configured.equals("~") || configured.startsWith("~/")) {
            return Paths.get(System.getProperty("user.home") + configured.substring(1));
        }
        return Paths.get(configured);
    }

    static JsonNode stateFile(String name) throws SQLException {
        Path path = stateDir().resolve(name);
        try {
            return JSON.readTree(path.toFile());
        } catch (IOException e) {
            throw new SQLException("Cannot read " + path + " of the local platform's state folder"
                    + " (run standins/localstate.py).", "08001");
        }
    }

    static SQLException failed(String principal) {
        return new SQLException("Login failed for user '" + principal + "'.", "28000", 18456);
    }

    /** Accepts an HS256 token signed with the signing key, for the audience, in its lifetime. */
    static void checkToken(String token, JsonNode identity) throws SQLException {
        if (!tokenValid(token, identity, System.currentTimeMillis() / 1000L)) {
            throw failed(TOKEN_PRINCIPAL);
        }
    }

    private static boolean tokenValid(String token, JsonNode identity, long now) {
        try {
            String[] parts = token.split("\\.", -1);
            if (parts.length != 3) {
                return false;
            }
            JsonNode header = JSON.readTree(decode(parts[0]));
            if (!"HS256".equals(header.path("alg").asText())) {
                return false;
            }
            byte[] key = hex(identity.path("signing_key").asText());
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new SecretKeySpec(key, "HmacSHA256"));
            byte[] expected = mac.doFinal((parts[0] + "." + parts[1]).getBytes(StandardCharsets.US_ASCII));
            if (!MessageDigest.isEqual(expected, decode(parts[2]))) {
                return false;
            }
            JsonNode claims = JSON.readTree(decode(parts[1]));
            String audience = identity.path("audience").asText();
            JsonNode aud = claims.path("aud");
            boolean audienceOk = aud.isTextual() ? aud.asText().equals(audience) : false;
            if (aud.isArray()) {
                for (JsonNode a : aud) {
                    audienceOk |= a.isTextual() && a.asText().equals(audience);
                }
            }
            JsonNode exp = claims.path("exp");
            JsonNode nbf = claims.path("nbf");
            return audienceOk && !audience.isEmpty()
                    && exp.isNumber() && exp.asLong() > now
                    && (nbf.isMissingNode() || (nbf.isNumber() && nbf.asLong() <= now));
        } catch (IOException | GeneralSecurityException | IllegalArgumentException e) {
            return false;  // malformed: refused like any other bad token
        }
    }

    /** Accepts the SQL login of metadb.json. */
    static void checkPassword(String user, String password, JsonNode metadb) throws SQLException {
        boolean userOk = MessageDigest.isEqual(bytes(user), bytes(metadb.path("sql_user").asText()));
        boolean passwordOk = MessageDigest.isEqual(bytes(password), bytes(metadb.path("sql_password").asText()));
        if (!(userOk && passwordOk) || metadb.path("sql_password").asText().isEmpty()) {
            throw failed(user);
        }
    }

    private static byte[] bytes(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    private static byte[] decode(String base64url) {
        return Base64.getUrlDecoder().decode(base64url);
    }

    private static byte[] hex(String text) {
        if (text.isEmpty() || text.length() % 2 != 0) {
            throw new IllegalArgumentException("signing key is not hex");
        }
        byte[] out = new byte[text.length() / 2];
        for (int i = 0; i < out.length; i++) {
            int hi = Character.digit(text.charAt(2 * i), 16);
            int lo = Character.digit(text.charAt(2 * i + 1), 16);
            if (hi < 0 || lo < 0) {
                throw new IllegalArgumentException("signing key is not hex");
            }
            out[i] = (byte) ((hi << 4) | lo);
        }
        return out;
    }
}
