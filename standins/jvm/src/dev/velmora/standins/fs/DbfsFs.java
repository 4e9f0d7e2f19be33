package dev.velmora.standins.fs;

import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.DelegateToFileSystem;

/**
 * The "dbfs" scheme for Hadoop's FileContext API (fs.AbstractFileSystem.dbfs.impl),
 * which Delta's HDFSLogStore uses to commit to the transaction log.
 */
public class DbfsFs extends DelegateToFileSystem {

  public DbfsFs(URI uri, Configuration conf) throws IOException, URISyntaxException {
    super(uri, new DbfsFileSystem(), conf, DbfsFileSystem.SCHEME, false);
  }

  @Override
  public int getUriDefaultPort() {
    return -1;
  }
}
