"""MDF channel extractor (channelsplit) on measurement files made with asammdf."""

import numpy as np
import pytest
from asammdf import MDF, Signal
from asammdf.blocks.utils import MdfException

from velmora.channelsplit import ChannelExtractor

TIMES = np.arange(200, dtype=np.float64) * 0.01
SPEED = np.linspace(0.0, 99.5, 200)
GEAR = (np.arange(200) // 50).astype(np.int32)


def mdf_bytes(version, folder):
    mdf = MDF(version=version)
    mdf.append([Signal(SPEED, TIMES, name="VehicleSpeed", unit="km/h"),
                Signal(GEAR, TIMES, name="Gear")])
    # a channel of its own rate in a second group
    mdf.append([Signal(np.array([1.5, 2.5, 3.5]), np.array([0.0, 1.0, 2.0]), name="Coolant")])
    target = folder / "measurement_{}.mdf".format(version.replace(".", ""))
    written = mdf.save(target, overwrite=True)  # the library picks the extension
    mdf.close()
    return written.read_bytes()


@pytest.fixture(scope="module", params=["4.10", "3.30"])
def measurement(request, tmp_path_factory):
    return mdf_bytes(request.param, tmp_path_factory.mktemp("mdf"))


@pytest.mark.parametrize("channel, values, times", [
    ("VehicleSpeed", SPEED, TIMES),
    ("Gear", GEAR, TIMES),
    ("Coolant", [1.5, 2.5, 3.5], [0.0, 1.0, 2.0]),
])
def test_values_and_timestamps(measurement, channel, values, times, capsys):
    extractor = ChannelExtractor(channel)
    assert extractor.channel == channel
    got = extractor.extractChannelValues(measurement)
    assert capsys.readouterr().out == ""
    np.testing.assert_array_equal(got, values)
    stamps = extractor.extractChannelTimestamp(measurement)
    np.testing.assert_allclose(stamps, times)
    # no state kept: the same input gives the same result again
    np.testing.assert_array_equal(extractor.extractChannelValues(measurement), got)
    np.testing.assert_array_equal(extractor.extractChannelTimestamp(bytearray(measurement)), stamps)


def test_timestamp_line_shows_length_and_prefix_only(measurement, capsys):
    ChannelExtractor("Gear").extractChannelTimestamp(measurement)
    out = capsys.readouterr().out
    assert out.count("\n") == 1
    head = repr(measurement[:16])
    assert out == "val {}... ({} bytes)\n".format(head, len(measurement))
    assert len(out) < 80 < len(measurement)


def test_missing_channel_fails_clearly(measurement, capsys):
    extractor = ChannelExtractor("EngineSpeed")
    with pytest.raises(MdfException, match='Channel "EngineSpeed" not found'):
        extractor.extractChannelValues(measurement)
    assert capsys.readouterr().out == ""
    with pytest.raises(MdfException, match="EngineSpeed"):
        extractor.extractChannelTimestamp(measurement)
    assert capsys.readouterr().out.startswith("val b'MDF")


def test_empty_and_foreign_input(capsys):
    extractor = ChannelExtractor("Gear")
    with pytest.raises(MdfException):
        extractor.extractChannelValues(b"")
    assert capsys.readouterr().out == ""
    with pytest.raises(MdfException):
        extractor.extractChannelTimestamp(b"")
    assert capsys.readouterr().out == "val b'' (0 bytes)\n"
    with pytest.raises(MdfException):
        extractor.extractChannelTimestamp(b"PK\x03\x04 a zip file, not a measurement")
    assert capsys.readouterr().out == "val b'PK\\x03\\x04 a zip file,'... (34 bytes)\n"


def test_constructor_needs_the_channel():
    with pytest.raises(TypeError):
        ChannelExtractor()
