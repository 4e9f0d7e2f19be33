#!/usr/bin/env bash
# Compiles the JVM side of the local platform (dbfs file system, catalog plugin,
# JDBC driver for "jdbc:sqlserver://" URLs) into .local/jars/velmora-standins.jar.
# Compiled against the Spark jars of the project's pyspark and the Maven jars.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
venv="$root/.local/venv"
jars="$root/.local/jars"
pyspark_jars=$("$venv/bin/python" -c 'import os, pyspark; print(os.path.join(os.path.dirname(pyspark.__file__), "jars"))')
out="$root/.local/jvm-build"
rm -rf "$out" && mkdir -p "$out/classes"
find "$here/src" -name '*.java' > "$out/sources.txt"
javac -nowarn -encoding UTF-8 --release 17 -d "$out/classes" \
  -cp "$pyspark_jars/*:$(find "$jars" -name '*.jar' ! -name 'velmora-standins.jar' | tr '\n' ':')" \
  @"$out/sources.txt"
if [ -d "$here/resources" ]; then cp -r "$here/resources/." "$out/classes/"; fi
jar cf "$jars/velmora-standins.jar" -C "$out/classes" .
echo "built $jars/velmora-standins.jar"
