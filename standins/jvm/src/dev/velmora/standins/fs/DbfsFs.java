package dev.velmora.standins.fs;

import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.DelegateToFileSystem;
import org.apache.hadoop.fs.Path;

/**
 * The "dbfs" scheme for Hadoop's FileContext API (fs.AbstractFileSystem.dbfs.impl),
 * which Delta's HDFSLogStore uses to commit to the transaction log and Spark uses for
 * streaming checkpoints.
 */
public class DbfsFs extends DelegateToFileSystem {

  public DbfsFs(URI uri, Configuration conf) throws IOException, URISyntaxException {
    super(uri, new DbfsFileSystem(), conf, DbfsFileSystem.SCHEME, false);
  }

  @Override
  public int getUriDefaultPort() {
    return -1;
  }

  /**
   * Hadoop's default deletes an existing destination and then renames, leaving a moment
   * with neither; the dbfs file system replaces a file in one step instead.
   */
  @Override
  public void renameInternal(Path src, Path dst, boolean overwrite) throws IOException {
    checkPath(src);
    checkPath(dst);
    ((DbfsFileSystem) fsImpl).renameOrFail(src, dst, overwrite);
  }
}
