package org.apache.spark.eventhubs;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.SecureRandom;
import java.util.Base64;

import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;
import javax.crypto.spec.GCMParameterSpec;

/**
 * The connector's helper for the "eventhubs.connectionString" option, as the local
 * platform has it: {@link #encrypt} turns a plain connection string into the text the
 * "eventhubs" source takes, so the plain form never stands in a query's options or plan.
 *
 * <p>AES-GCM under a key made when this class is loaded: a text encrypted here is read
 * by the source of the same JVM (the driver, where the source opens the hub), and by no
 * other process. Failure texts never carry the connection string.
 */
public final class EventHubsUtils {

  private static final String PREFIX = "ehenc1:";
  private static final int IV_BYTES = 12;
  private static final int TAG_BITS = 128;
  private static final SecureRandom RANDOM = new SecureRandom();
  private static final SecretKey KEY = newKey();

  private EventHubsUtils() {
  }

  private static SecretKey newKey() {
    try {
      KeyGenerator gen = KeyGenerator.getInstance("AES");
      gen.init(256, RANDOM);
      return gen.generateKey();
    } catch (GeneralSecurityException e) {
      throw new IllegalStateException("no AES key generator in this JVM", e);
    }
  }

  /** The encrypted form of a plain connection string. */
  public static String encrypt(String plain) {
    if (plain == null) {
      throw new IllegalArgumentException("EventHubsUtils.encrypt: the connection string is null");
    }
    try {
      byte[] iv = new byte[IV_BYTES];
      RANDOM.nextBytes(iv);
      Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
      cipher.init(Cipher.ENCRYPT_MODE, KEY, new GCMParameterSpec(TAG_BITS, iv));
      byte[] sealed = cipher.doFinal(plain.getBytes(StandardCharsets.UTF_8));
      byte[] out = new byte[iv.length + sealed.length];
      System.arraycopy(iv, 0, out, 0, iv.length);
      System.arraycopy(sealed, 0, out, iv.length, sealed.length);
      return PREFIX + Base64.getEncoder().encodeToString(out);
    } catch (GeneralSecurityException e) {
      throw new IllegalStateException("EventHubsUtils.encrypt failed: " + e.getClass().getSimpleName());
    }
  }

  /** The plain connection string behind {@link #encrypt}'s text. */
  public static String decrypt(String encrypted) {
    if (encrypted == null || !encrypted.startsWith(PREFIX)) {
      throw new IllegalArgumentException(
          "eventhubs.connectionString is not encrypted: pass the connection string through "
              + "EventHubsUtils.encrypt");
    }
    try {
      byte[] in = Base64.getDecoder().decode(encrypted.substring(PREFIX.length()));
      if (in.length <= IV_BYTES) {
        throw new IllegalArgumentException("eventhubs.connectionString: not a text of EventHubsUtils.encrypt");
      }
      Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
      cipher.init(Cipher.DECRYPT_MODE, KEY, new GCMParameterSpec(TAG_BITS, in, 0, IV_BYTES));
      byte[] plain = cipher.doFinal(in, IV_BYTES, in.length - IV_BYTES);
      return new String(plain, StandardCharsets.UTF_8);
    } catch (GeneralSecurityException | IllegalArgumentException e) {
      throw new IllegalArgumentException(
          "eventhubs.connectionString was not encrypted by EventHubsUtils.encrypt of this JVM");
    }
  }
}
