package com.zel.pavo.util;

public class PvFloat32 extends PvDataType {
    private final float data;

    public PvFloat32(float data) { this.data = data; }

    public int getType() { return 6; }

    public float getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvFloat32 && Float.compare(((PvFloat32) o).data, data) == 0;
    }

    public int hashCode() { return Float.hashCode(data); }

    public String toString() { return "PvFloat32(" + data + ")"; }
}
