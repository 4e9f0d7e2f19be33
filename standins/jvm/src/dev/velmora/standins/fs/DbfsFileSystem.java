package dev.velmora.standins.fs;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.net.URI;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Paths;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.CommonPathCapabilities;
import org.apache.hadoop.fs.CreateFlag;
import org.apache.hadoop.fs.FSDataInputStream;
import org.apache.hadoop.fs.FSDataOutputStream;
import org.apache.hadoop.fs.FileAlreadyExistsException;
import org.apache.hadoop.fs.FileStatus;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.FsStatus;
import org.apache.hadoop.fs.Options;
import org.apache.hadoop.fs.ParentNotDirectoryException;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.fs.PathIOException;
import org.apache.hadoop.fs.RawLocalFileSystem;
import org.apache.hadoop.fs.permission.FsPermission;
import org.apache.hadoop.util.Progressable;

/**
 * The "dbfs" file system of the local platform: {@code dbfs:/X} is the file
 * {@code <lake root>/X} on the local disk.
 *
 * <p>The lake root comes from the Hadoop setting {@code fs.dbfs.root}, else from the
 * environment variable {@code VELMORA_LAKE_ROOT}. Paths handed out by this file system
 * (statuses, listings, qualified paths, the working directory) are always
 * {@code dbfs:/...}; the local location never leaks. A path that climbs out of the
 * root with ".." is refused.
 *
 * <p>Renaming a file never replaces an existing destination, and the check is atomic
 * (hard link, then unlink of the source): Delta's transaction log relies on exactly
 * that to let concurrent writers race for the same commit file.
 *
 * <p>Streams come from Hadoop's raw local file system, so reads support seek,
 * positioned and vectored reads like "file:" does, and no ".crc" side files are made.
 */
public class DbfsFileSystem extends FileSystem {

  public static final String SCHEME = "dbfs";
  public static final String ROOT_KEY = "fs.dbfs.root";
  public static final String ROOT_ENV = "VELMORA_LAKE_ROOT";

  private static final URI NAME = URI.create(SCHEME + ":///");
  private static final int DEFAULT_BLOCK_SIZE = 32 * 1024 * 1024;

  private java.nio.file.Path root;
  private RawLocalFileSystem local;
  private Path workingDir;

  public DbfsFileSystem() {
  }

  // ---------------------------------------------------------------- set-up

  @Override
  public void initialize(URI name, Configuration conf) throws IOException {
    super.initialize(name, conf);
    setConf(conf);
    this.root = lakeRoot(conf);
    this.local = new LocalDisk();
    this.local.initialize(URI.create("file:///"), conf);
    this.workingDir = dbfsPath("/");
  }

  /** The lake root: fs.dbfs.root, else $VELMORA_LAKE_ROOT; created when missing. */
  static java.nio.file.Path lakeRoot(Configuration conf) throws IOException {
    String configured = conf == null ? null : conf.getTrimmed(ROOT_KEY);
    String source = ROOT_KEY;
    if (configured == null || configured.isEmpty()) {
      configured = System.getenv(ROOT_ENV);
      source = "$" + ROOT_ENV;
    }
    if (configured == null || configured.trim().isEmpty()) {
      throw new IOException("dbfs: no lake root configured; set the Hadoop option "
          + ROOT_KEY + " (spark.hadoop." + ROOT_KEY + ") or the environment variable "
          + ROOT_ENV + " to a local folder");
    }
    configured = configured.trim();
    // a plain folder, or a file: URI of one
    java.nio.file.Path dir = Paths.get(configured.startsWith("file:")
        ? new Path(configured).toUri().getPath() : configured);
    if (!dir.isAbsolute()) {
      throw new IOException("dbfs: the lake root from " + source + " must be an absolute path, got '"
          + configured + "'");
    }
    dir = dir.normalize();
    try {
      Files.createDirectories(dir);
    } catch (IOException e) {
      throw new IOException("dbfs: cannot create the lake root " + dir + " (from " + source + "): " + e, e);
    }
    if (!Files.isDirectory(dir)) {
      throw new IOException("dbfs: the lake root " + dir + " (from " + source + ") is not a folder");
    }
    return dir;
  }

  @Override
  public String getScheme() {
    return SCHEME;
  }

  @Override
  public URI getUri() {
    return NAME;
  }

  @Override
  protected int getDefaultPort() {
    return -1;
  }

  @Override
  public String getCanonicalServiceName() {
    // no delegation tokens
    return null;
  }

  @Override
  public Path getWorkingDirectory() {
    return workingDir;
  }

  @Override
  public void setWorkingDirectory(Path dir) {
    workingDir = dbfsPath(lakePathOrFail(dir));
  }

  @Override
  protected Path getInitialWorkingDirectory() {
    return dbfsPath("/");
  }

  @Override
  public Path getHomeDirectory() {
    return dbfsPath("/user/" + System.getProperty("user.name"));
  }

  @Override
  public long getDefaultBlockSize() {
    return getConf() == null ? DEFAULT_BLOCK_SIZE : getConf().getLong("fs.local.block.size", DEFAULT_BLOCK_SIZE);
  }

  @Override
  public long getDefaultBlockSize(Path f) {
    return getDefaultBlockSize();
  }

  @Override
  public short getDefaultReplication() {
    return 1;
  }

  @Override
  public short getDefaultReplication(Path path) {
    return 1;
  }

  @Override
  public Path makeQualified(Path path) {
    return dbfsPath(lakePathOrFail(path));
  }

  @Override
  public Path resolvePath(Path p) throws IOException {
    return getFileStatus(p).getPath();
  }

  @Override
  public String toString() {
    return "DbfsFileSystem[root=" + root + "]";
  }

  // ---------------------------------------------------------------- paths

  /** dbfs:/X for an absolute, normalised lake path "/X". */
  static Path dbfsPath(String lakePath) {
    return new Path(SCHEME, null, lakePath);
  }

  /**
   * The absolute, normalised lake path ("/a/b", "/" for the root) of a dbfs path or a
   * scheme-less one (relative paths are taken against the working directory); null when
   * it climbs out of the root.
   */
  private String lakePath(Path path) {
    checkPath(path);
    URI uri = path.toUri();
    String p = uri.getPath();
    if (p == null || p.isEmpty()) {
      p = ".";
    }
    if (!p.startsWith("/")) {
      String wd = workingDir == null ? "/" : workingDir.toUri().getPath();
      p = (wd.endsWith("/") ? wd : wd + "/") + p;
    }
    Deque<String> parts = new ArrayDeque<>();
    for (String seg : p.split("/")) {
      if (seg.isEmpty() || seg.equals(".")) {
        continue;
      }
      if (seg.equals("..")) {
        if (parts.isEmpty()) {
          return null;
        }
        parts.removeLast();
      } else {
        parts.addLast(seg);
      }
    }
    return "/" + String.join("/", parts);
  }

  private String lakePathOrFail(Path path) {
    String p = lakePath(path);
    if (p == null) {
      throw new IllegalArgumentException("dbfs: path " + path + " leads outside the lake root");
    }
    return p;
  }

  private String lakePathChecked(Path path) throws IOException {
    String p = lakePath(path);
    if (p == null) {
      throw new PathIOException(String.valueOf(path), "dbfs: the path leads outside the lake root");
    }
    return p;
  }

  private java.nio.file.Path toLocal(String lakePath) {
    if (lakePath.equals("/")) {
      return root;
    }
    java.nio.file.Path p = root.resolve(lakePath.substring(1)).normalize();
    if (!p.startsWith(root)) {
      // cannot happen for a normalised lake path, kept as a guard
      throw new IllegalArgumentException("dbfs: path " + lakePath + " leads outside the lake root");
    }
    return p;
  }

  private static Path localPath(java.nio.file.Path p) {
    return new Path(p.toUri());
  }

  private static String child(String parent, String name) {
    return parent.endsWith("/") ? parent + name : parent + "/" + name;
  }

  private static String parentOf(String lakePath) {
    if (lakePath.equals("/")) {
      return null;
    }
    int i = lakePath.lastIndexOf('/');
    return i <= 0 ? "/" : lakePath.substring(0, i);
  }

  private static String nameOf(String lakePath) {
    return lakePath.substring(lakePath.lastIndexOf('/') + 1);
  }

  private static FileNotFoundException notFound(String lakePath) {
    return new FileNotFoundException("File " + dbfsPath(lakePath) + " does not exist");
  }

  // ---------------------------------------------------------------- statuses

  private FileStatus status(String lakePath, java.nio.file.Path file) throws IOException {
    Path path = dbfsPath(lakePath);
    try {
      PosixFileAttributes a = Files.readAttributes(file, PosixFileAttributes.class);
      return new FileStatus(a.isDirectory() ? 0L : a.size(), a.isDirectory(), 1, getDefaultBlockSize(),
          a.lastModifiedTime().toMillis(), a.lastAccessTime().toMillis(), permission(a.permissions()),
          a.owner().getName(), a.group().getName(), path);
    } catch (NoSuchFileException e) {
      throw notFound(lakePath);
    } catch (UnsupportedOperationException e) {
      BasicFileAttributes a;
      try {
        a = Files.readAttributes(file, BasicFileAttributes.class);
      } catch (NoSuchFileException e2) {
        throw notFound(lakePath);
      }
      return new FileStatus(a.isDirectory() ? 0L : a.size(), a.isDirectory(), 1, getDefaultBlockSize(),
          a.lastModifiedTime().toMillis(), a.lastAccessTime().toMillis(),
          a.isDirectory() ? FsPermission.getDirDefault() : FsPermission.getFileDefault(),
          System.getProperty("user.name"), System.getProperty("user.name"), path);
    }
  }

  private static FsPermission permission(Set<PosixFilePermission> perms) {
    int mode = 0;
    for (PosixFilePermission p : perms) {
      switch (p) {
        case OWNER_READ: mode |= 0400; break;
        case OWNER_WRITE: mode |= 0200; break;
        case OWNER_EXECUTE: mode |= 0100; break;
        case GROUP_READ: mode |= 0040; break;
        case GROUP_WRITE: mode |= 0020; break;
        case GROUP_EXECUTE: mode |= 0010; break;
        case OTHERS_READ: mode |= 0004; break;
        case OTHERS_WRITE: mode |= 0002; break;
        case OTHERS_EXECUTE: mode |= 0001; break;
        default: break;
      }
    }
    return new FsPermission((short) mode);
  }

  private static Set<PosixFilePermission> posix(FsPermission permission) {
    short mode = permission.toShort();
    Set<PosixFilePermission> s = EnumSet.noneOf(PosixFilePermission.class);
    PosixFilePermission[] bits = {
        PosixFilePermission.OTHERS_EXECUTE, PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_READ,
        PosixFilePermission.GROUP_EXECUTE, PosixFilePermission.GROUP_WRITE, PosixFilePermission.GROUP_READ,
        PosixFilePermission.OWNER_EXECUTE, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_READ};
    for (int i = 0; i < bits.length; i++) {
      if ((mode & (1 << i)) != 0) {
        s.add(bits[i]);
      }
    }
    return s;
  }

  @Override
  public FileStatus getFileStatus(Path f) throws IOException {
    String lp = lakePathChecked(f);
    return status(lp, toLocal(lp));
  }

  @Override
  public boolean exists(Path f) throws IOException {
    String lp = lakePathChecked(f);
    return Files.exists(toLocal(lp));
  }

  @Override
  public FileStatus[] listStatus(Path f) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path dir = toLocal(lp);
    if (!Files.isDirectory(dir)) {
      return new FileStatus[] {status(lp, dir)};
    }
    List<FileStatus> out = new ArrayList<>();
    try (DirectoryStream<java.nio.file.Path> entries = Files.newDirectoryStream(dir)) {
      for (java.nio.file.Path entry : entries) {
        String name = entry.getFileName().toString();
        try {
          out.add(status(child(lp, name), entry));
        } catch (FileNotFoundException e) {
          // removed while listing, or a dangling link: not part of the listing
        }
      }
    } catch (NoSuchFileException e) {
      throw notFound(lp);
    } catch (NotDirectoryException e) {
      return new FileStatus[] {status(lp, dir)};
    }
    return out.toArray(new FileStatus[0]);
  }

  @Override
  public FsStatus getStatus(Path p) throws IOException {
    java.io.File r = root.toFile();
    return new FsStatus(r.getTotalSpace(), r.getTotalSpace() - r.getFreeSpace(), r.getUsableSpace());
  }

  // ---------------------------------------------------------------- reading and writing

  @Override
  public FSDataInputStream open(Path f, int bufferSize) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path file = toLocal(lp);
    if (!Files.exists(file)) {
      throw notFound(lp);
    }
    if (Files.isDirectory(file)) {
      throw new FileNotFoundException("dbfs: cannot open " + dbfsPath(lp) + ": it is a directory");
    }
    return local.open(localPath(file), bufferSize);
  }

  @Override
  public FSDataOutputStream create(Path f, FsPermission permission, boolean overwrite, int bufferSize,
      short replication, long blockSize, Progressable progress) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path file = toLocal(lp);
    checkCreate(lp, file, overwrite);
    mkdirsLocal(parentOf(lp));
    return local.create(localPath(file), permission, overwrite, bufferSize, replication, blockSize, progress);
  }

  @Override
  public FSDataOutputStream createNonRecursive(Path f, FsPermission permission, EnumSet<CreateFlag> flags,
      int bufferSize, short replication, long blockSize, Progressable progress) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path file = toLocal(lp);
    String parent = parentOf(lp);
    if (parent != null) {
      java.nio.file.Path dir = toLocal(parent);
      if (!Files.exists(dir)) {
        throw new FileNotFoundException("dbfs: parent " + dbfsPath(parent) + " of " + dbfsPath(lp) + " does not exist");
      }
      if (!Files.isDirectory(dir)) {
        throw new ParentNotDirectoryException("dbfs: parent " + dbfsPath(parent) + " is not a directory");
      }
    }
    boolean overwrite = flags != null && flags.contains(CreateFlag.OVERWRITE);
    checkCreate(lp, file, overwrite);
    return local.create(localPath(file), permission, overwrite, bufferSize, replication, blockSize, progress);
  }

  private void checkCreate(String lp, java.nio.file.Path file, boolean overwrite) throws IOException {
    if (lp.equals("/")) {
      throw new FileAlreadyExistsException("dbfs: cannot create a file at the root " + dbfsPath(lp));
    }
    if (Files.isDirectory(file)) {
      throw new FileAlreadyExistsException("dbfs: " + dbfsPath(lp) + " already exists as a directory");
    }
    if (!overwrite && Files.exists(file, LinkOption.NOFOLLOW_LINKS)) {
      throw new FileAlreadyExistsException("File already exists: " + dbfsPath(lp));
    }
  }

  @Override
  public FSDataOutputStream append(Path f, int bufferSize, Progressable progress) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path file = toLocal(lp);
    if (!Files.exists(file)) {
      throw notFound(lp);
    }
    if (Files.isDirectory(file)) {
      throw new IOException("dbfs: cannot append to directory " + dbfsPath(lp));
    }
    return local.append(localPath(file), bufferSize, progress);
  }

  @Override
  public boolean truncate(Path f, long newLength) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path file = toLocal(lp);
    if (!Files.exists(file)) {
      throw notFound(lp);
    }
    return local.truncate(localPath(file), newLength);
  }

  // ---------------------------------------------------------------- directories

  @Override
  public boolean mkdirs(Path f, FsPermission permission) throws IOException {
    mkdirsLocal(lakePathChecked(f));
    return true;
  }

  private void mkdirsLocal(String lp) throws IOException {
    if (lp == null) {
      return;
    }
    java.nio.file.Path dir = toLocal(lp);
    if (Files.isDirectory(dir)) {
      return;
    }
    if (Files.exists(dir)) {
      throw new FileAlreadyExistsException("dbfs: " + dbfsPath(lp) + " exists and is not a directory");
    }
    // the nearest existing ancestor must be a directory
    for (String p = parentOf(lp); p != null; p = parentOf(p)) {
      java.nio.file.Path d = toLocal(p);
      if (Files.exists(d)) {
        if (!Files.isDirectory(d)) {
          throw new ParentNotDirectoryException("dbfs: " + dbfsPath(p) + " is a file, not a directory");
        }
        break;
      }
    }
    try {
      Files.createDirectories(dir);
    } catch (java.nio.file.FileAlreadyExistsException e) {
      if (!Files.isDirectory(dir)) {
        throw new FileAlreadyExistsException("dbfs: " + dbfsPath(lp) + " exists and is not a directory");
      }
    }
  }

  @Override
  public boolean delete(Path f, boolean recursive) throws IOException {
    String lp = lakePathChecked(f);
    java.nio.file.Path target = toLocal(lp);
    if (!Files.exists(target, LinkOption.NOFOLLOW_LINKS)) {
      return false;
    }
    if (lp.equals("/")) {
      // the lake itself is never removed through the file system
      return false;
    }
    if (!Files.isDirectory(target, LinkOption.NOFOLLOW_LINKS)) {
      return Files.deleteIfExists(target);
    }
    if (!recursive) {
      try {
        return Files.deleteIfExists(target);
      } catch (DirectoryNotEmptyException e) {
        throw new PathIOException(dbfsPath(lp).toString(), "Directory is not empty");
      }
    }
    Files.walkFileTree(target, new SimpleFileVisitor<java.nio.file.Path>() {
      @Override
      public FileVisitResult visitFile(java.nio.file.Path file, BasicFileAttributes attrs) throws IOException {
        Files.deleteIfExists(file);
        return FileVisitResult.CONTINUE;
      }

      @Override
      public FileVisitResult visitFileFailed(java.nio.file.Path file, IOException exc) throws IOException {
        if (exc instanceof NoSuchFileException) {
          return FileVisitResult.CONTINUE;
        }
        throw exc;
      }

      @Override
      public FileVisitResult postVisitDirectory(java.nio.file.Path dir, IOException exc) throws IOException {
        if (exc != null && !(exc instanceof NoSuchFileException)) {
          throw exc;
        }
        Files.deleteIfExists(dir);
        return FileVisitResult.CONTINUE;
      }
    });
    return true;
  }

  // ---------------------------------------------------------------- rename

  /**
   * Hadoop rename: a destination that is an existing directory receives the source
   * under its own name; an existing destination file is never replaced (false).
   */
  @Override
  public boolean rename(Path src, Path dst) throws IOException {
    String from = lakePathChecked(src);
    String to = lakePathChecked(dst);
    java.nio.file.Path source = toLocal(from);
    if (from.equals("/") || !Files.exists(source, LinkOption.NOFOLLOW_LINKS)) {
      return false;
    }
    if (Files.isDirectory(toLocal(to))) {
      if (from.equals(to)) {
        return true;
      }
      to = child(to, nameOf(from));
    }
    if (from.equals(to)) {
      return true;
    }
    if (isInside(to, from)) {
      return false;
    }
    try {
      mkdirsLocal(parentOf(to));
      move(from, to);
      return true;
    } catch (FileAlreadyExistsException | FileNotFoundException e) {
      return false;
    }
  }

  /**
   * Rename with options (the FileSystem side of FileContext.rename): see
   * {@link #renameOrFail}.
   */
  @Override
  @SuppressWarnings("deprecation")
  protected void rename(Path src, Path dst, Options.Rename... options) throws IOException {
    boolean overwrite = false;
    if (options != null) {
      for (Options.Rename o : options) {
        if (o == Options.Rename.OVERWRITE) {
          overwrite = true;
        }
      }
    }
    renameOrFail(src, dst, overwrite);
  }

  /**
   * Rename with FileContext semantics, used by Delta's HDFSLogStore and Spark's streaming
   * checkpoints: the destination is the new name itself (never "inside" it), its parent
   * must exist, and an existing destination fails with FileAlreadyExistsException unless
   * overwrite is set, in which case a file is replaced in one atomic step. The log store
   * turns that FileAlreadyExistsException into a commit conflict, so the check and the
   * rename must be a single step; see {@link #move}.
   */
  public void renameOrFail(Path src, Path dst, boolean overwrite) throws IOException {
    String from = lakePathChecked(src);
    String to = lakePathChecked(dst);
    java.nio.file.Path source = toLocal(from);
    java.nio.file.Path target = toLocal(to);
    if (!Files.exists(source, LinkOption.NOFOLLOW_LINKS)) {
      throw new FileNotFoundException("rename source " + dbfsPath(from) + " not found.");
    }
    if (from.equals(to)) {
      throw new FileAlreadyExistsException("The source " + dbfsPath(from) + " and destination "
          + dbfsPath(to) + " are the same");
    }
    if (from.equals("/") || isInside(to, from)) {
      throw new IOException("dbfs: cannot rename " + dbfsPath(from) + " to its own descendant " + dbfsPath(to));
    }
    String parent = parentOf(to);
    java.nio.file.Path parentDir = toLocal(parent);
    if (!Files.exists(parentDir)) {
      throw new FileNotFoundException("rename destination parent " + dbfsPath(parent) + " not found.");
    }
    if (!Files.isDirectory(parentDir)) {
      throw new ParentNotDirectoryException("rename destination parent " + dbfsPath(parent) + " is a file.");
    }
    boolean exists = Files.exists(target, LinkOption.NOFOLLOW_LINKS);
    if (exists && !overwrite) {
      throw new FileAlreadyExistsException("rename destination " + dbfsPath(to) + " already exists.");
    }
    if (overwrite) {
      boolean srcDir = Files.isDirectory(source, LinkOption.NOFOLLOW_LINKS);
      if (exists) {
        boolean dstDir = Files.isDirectory(target, LinkOption.NOFOLLOW_LINKS);
        if (srcDir != dstDir) {
          throw new IOException("dbfs: source " + dbfsPath(from) + " and destination " + dbfsPath(to)
              + " must both be directories or both be files");
        }
        if (dstDir) {
          try (DirectoryStream<java.nio.file.Path> s = Files.newDirectoryStream(target)) {
            if (s.iterator().hasNext()) {
              throw new IOException("rename cannot overwrite non empty destination directory " + dbfsPath(to));
            }
          }
        }
      }
      if (exists || !srcDir) {
        // one rename(2): the destination is replaced, never missing
        try {
          Files.move(source, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        } catch (AtomicMoveNotSupportedException e) {
          Files.move(source, target, StandardCopyOption.REPLACE_EXISTING);
        }
        return;
      }
    }
    move(from, to);
  }

  private static boolean isInside(String path, String dir) {
    return dir.equals("/") || path.startsWith(dir + "/");
  }

  /**
   * Moves a file or directory to a destination that must not exist. Files go through a
   * hard link, which the OS refuses when the destination exists, so two writers racing
   * for one name cannot both win; the source is unlinked afterwards.
   */
  private void move(String from, String to) throws IOException {
    java.nio.file.Path source = toLocal(from);
    java.nio.file.Path target = toLocal(to);
    if (Files.isDirectory(source, LinkOption.NOFOLLOW_LINKS)) {
      if (Files.exists(target, LinkOption.NOFOLLOW_LINKS)) {
        throw new FileAlreadyExistsException("rename destination " + dbfsPath(to) + " already exists.");
      }
      try {
        Files.move(source, target, StandardCopyOption.ATOMIC_MOVE);
      } catch (java.nio.file.FileAlreadyExistsException | DirectoryNotEmptyException e) {
        throw new FileAlreadyExistsException("rename destination " + dbfsPath(to) + " already exists.");
      } catch (NoSuchFileException e) {
        throw new FileNotFoundException("rename source " + dbfsPath(from) + " not found.");
      }
      return;
    }
    try {
      Files.createLink(target, source);
    } catch (java.nio.file.FileAlreadyExistsException e) {
      throw new FileAlreadyExistsException("rename destination " + dbfsPath(to) + " already exists.");
    } catch (NoSuchFileException e) {
      if (!Files.exists(source, LinkOption.NOFOLLOW_LINKS)) {
        throw new FileNotFoundException("rename source " + dbfsPath(from) + " not found.");
      }
      throw new FileNotFoundException("rename destination parent " + dbfsPath(parentOf(to)) + " not found.");
    } catch (UnsupportedOperationException | java.nio.file.FileSystemException e) {
      // no hard links here (e.g. some mounted file systems): check, then move
      if (Files.exists(target, LinkOption.NOFOLLOW_LINKS)) {
        throw new FileAlreadyExistsException("rename destination " + dbfsPath(to) + " already exists.");
      }
      Files.move(source, target);
      return;
    }
    try {
      Files.delete(source);
    } catch (NoSuchFileException e) {
      // already gone
    }
  }

  // ---------------------------------------------------------------- attributes

  @Override
  public void setPermission(Path p, FsPermission permission) throws IOException {
    String lp = lakePathChecked(p);
    java.nio.file.Path file = toLocal(lp);
    try {
      Files.setPosixFilePermissions(file, posix(permission));
    } catch (NoSuchFileException e) {
      throw notFound(lp);
    } catch (UnsupportedOperationException e) {
      // no POSIX permissions on this disk
    }
  }

  @Override
  public void setOwner(Path p, String username, String groupname) throws IOException {
    String lp = lakePathChecked(p);
    java.nio.file.Path file = toLocal(lp);
    if (!Files.exists(file)) {
      throw notFound(lp);
    }
    if (username == null && groupname == null) {
      return;
    }
    PosixFileAttributeView view = Files.getFileAttributeView(file, PosixFileAttributeView.class);
    if (view == null) {
      return;
    }
    UserPrincipalLookupService lookup = file.getFileSystem().getUserPrincipalLookupService();
    if (username != null) {
      UserPrincipal user = lookup.lookupPrincipalByName(username);
      if (!user.equals(view.readAttributes().owner())) {
        view.setOwner(user);
      }
    }
    if (groupname != null) {
      GroupPrincipal group = lookup.lookupPrincipalByGroupName(groupname);
      if (!group.equals(view.readAttributes().group())) {
        view.setGroup(group);
      }
    }
  }

  @Override
  public void setTimes(Path p, long mtime, long atime) throws IOException {
    String lp = lakePathChecked(p);
    java.nio.file.Path file = toLocal(lp);
    if (!Files.exists(file)) {
      throw notFound(lp);
    }
    Files.getFileAttributeView(file, java.nio.file.attribute.BasicFileAttributeView.class).setTimes(
        mtime >= 0 ? FileTime.fromMillis(mtime) : null,
        atime >= 0 ? FileTime.fromMillis(atime) : null,
        null);
  }

  @Override
  public boolean hasPathCapability(Path path, String capability) throws IOException {
    switch (capability.toLowerCase(java.util.Locale.ENGLISH)) {
      case CommonPathCapabilities.FS_APPEND:
      case CommonPathCapabilities.FS_TRUNCATE:
      case CommonPathCapabilities.FS_PERMISSIONS:
        return true;
      case CommonPathCapabilities.FS_CONCAT:
      case CommonPathCapabilities.FS_SYMLINKS:
      case CommonPathCapabilities.FS_CHECKSUMS:
        return false;
      default:
        return super.hasPathCapability(path, capability);
    }
  }

  /**
   * Hadoop's raw local file system, for its streams. It sets the permission of every new
   * file; without Hadoop's native library that would start a "chmod" process per file,
   * so permissions are set through java.nio here.
   */
  private static final class LocalDisk extends RawLocalFileSystem {
    @Override
    public void setPermission(Path p, FsPermission permission) throws IOException {
      try {
        Files.setPosixFilePermissions(pathToFile(p).toPath(), posix(permission));
      } catch (UnsupportedOperationException e) {
        // no POSIX permissions on this disk
      }
    }
  }

  @Override
  public void close() throws IOException {
    try {
      super.close();
    } finally {
      if (local != null) {
        local.close();
      }
    }
  }
}
