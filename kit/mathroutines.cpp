// The plain forms of the vector and matrix routines, the routine-table selection and the
// transform tables.
#include "kit/mathroutines.h"

#include "kit/processor.h"

#include <cmath>

namespace {

using kit::IsTiny;

void Negate(QGSVector* v)
{
    v->x = -v->x;
    v->y = -v->y;
    v->z = -v->z;
}
void Add(QGSVector* v, const QGSVector* w)
{
    v->x += w->x;
    v->y += w->y;
    v->z += w->z;
}
void Subtract(QGSVector* v, const QGSVector* w)
{
    v->x -= w->x;
    v->y -= w->y;
    v->z -= w->z;
}
void Scale(QGSVector* v, float s)
{
    v->x *= s;
    v->y *= s;
    v->z *= s;
}
void Divide(QGSVector* v, float s)
{
    v->x /= s;
    v->y /= s;
    v->z /= s;
}
void Length(float* out, const QGSVector* v) { *out = std::sqrt(v->x * v->x + v->y * v->y + v->z * v->z); }
void Cross(QGSVector* v, const QGSVector* w)
{
    float x = v->y * w->z - v->z * w->y;
    float y = v->z * w->x - v->x * w->z;
    float z = v->x * w->y - v->y * w->x;
    v->x = x, v->y = y, v->z = z;
}
void Dot(float* out, const QGSVector* v, const QGSVector* w) { *out = v->x * w->x + v->y * w->y + v->z * w->z; }
void Normalize(QGSVector* v)
{
    float sq = v->x * v->x + v->y * v->y + v->z * v->z;
    if (IsTiny(sq))
        return;
    Scale(v, 1.0f / std::sqrt(sq));
}
void MatNegate(QGSMatrix* m)
{
    for (auto& row : m->m)
        for (float& f : row)
            f = -f;
}
void MatAdd(QGSMatrix* m, const QGSMatrix* n)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            m->m[i][j] += n->m[i][j];
}
void MatSubtract(QGSMatrix* m, const QGSMatrix* n)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            m->m[i][j] -= n->m[i][j];
}
void MatScale(QGSMatrix* m, float s)
{
    for (auto& row : m->m)
        for (float& f : row)
            f *= s;
}
float Det(const QGSMatrix* a)
{
    const auto& m = a->m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}
void MatDeterminant(float* out, const QGSMatrix* m) { *out = Det(m); }
void MatInverse(QGSMatrix* d, const QGSMatrix* a)
{
    const auto& m = a->m;
    float det = Det(a);
    QGSMatrix r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    r.m[0][3] = r.m[1][3] = r.m[2][3] = 0.0f;
    *d = r;
}
void RotateX(QGSMatrix* m, float s, float c)
{
    for (auto& r : m->m) {
        float y = r[1], z = r[2];
        r[1] = y * c - z * s;
        r[2] = y * s + z * c;
    }
}
void RotateY(QGSMatrix* m, float s, float c)
{
    for (auto& r : m->m) {
        float x = r[0], z = r[2];
        r[0] = x * c - z * s;
        r[2] = x * s + z * c;
    }
}
void RotateZ(QGSMatrix* m, float s, float c)
{
    for (auto& r : m->m) {
        float x = r[0], y = r[1];
        r[0] = x * c + y * s;
        r[1] = y * c - x * s;
    }
}
void Orient(QGSMatrix* m, const QGSVector* d)
{
    float h = std::sqrt(d->x * d->x + d->z * d->z);
    float l = std::sqrt(d->x * d->x + d->y * d->y + d->z * d->z);
    if (!IsTiny(l))
        RotateX(m, -d->y / l, h / l);
    if (!IsTiny(h))
        RotateY(m, -d->x / h, d->z / h);
}
void ReverseOrient(QGSMatrix* m, const QGSVector* d)
{
    float h = std::sqrt(d->x * d->x + d->z * d->z);
    float l = std::sqrt(d->x * d->x + d->y * d->y + d->z * d->z);
    if (!IsTiny(h))
        RotateY(m, d->x / h, d->z / h);
    if (!IsTiny(l))
        RotateX(m, d->y / l, h / l);
}
void ScaleColumns(QGSMatrix* m, const QGSVector* v)
{
    for (auto& r : m->m) {
        r[0] *= v->x;
        r[1] *= v->y;
        r[2] *= v->z;
    }
}
void Multiply(QGSMatrix* a, const QGSMatrix* b)
{
    QGSMatrix r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j];
    *a = r;
}
void MultiplyInto(const QGSMatrix* a, QGSMatrix* b)
{
    QGSMatrix old = *b;
    *b = *a;
    Multiply(b, &old);
}
void Transform(const QGSMatrix* m, QGSVector* v)
{
    const auto& r = m->m;
    float x = r[0][0] * v->x + r[0][1] * v->y + r[0][2] * v->z;
    float y = r[1][0] * v->x + r[1][1] * v->y + r[1][2] * v->z;
    float z = r[2][0] * v->x + r[2][1] * v->y + r[2][2] * v->z;
    v->x = x, v->y = y, v->z = z;
}
void TransformArray(const QGSMatrix* m, QGSVector* dst, const QGSVector* src, const QGSVector* offset, std::uint32_t count)
{
    QGSVector o = offset ? *offset : QGSVector{0, 0, 0, 0};
    for (std::uint32_t i = 0; i < count; ++i) {
        QGSVector v = src[i];
        Transform(m, &v);
        dst[i] = {v.x + o.x, v.y + o.y, v.z + o.z, 0.0f};
    }
}
// Order-preserving integer image of a float: negative floats get every bit but the sign
// inverted, then the words compare as signed integers.
std::int32_t Image(float f)
{
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? i ^ 0x7FFFFFFF : i;
}
void ArrayMinimum(QGSVector* out, const QGSVector* a, std::uint32_t count)
{
    if (!count)
        return;
    QGSVector r = a[0];
    for (std::uint32_t i = 1; i < count; ++i) {
        if (Image(a[i].x) < Image(r.x))
            r.x = a[i].x;
        if (Image(a[i].y) < Image(r.y))
            r.y = a[i].y;
        if (Image(a[i].z) < Image(r.z))
            r.z = a[i].z;
    }
    r.w = 0.0f;
    *out = r;
}
void ArrayMaximum(QGSVector* out, const QGSVector* a, std::uint32_t count)
{
    if (!count)
        return;
    QGSVector r = a[0];
    for (std::uint32_t i = 1; i < count; ++i) {
        if (Image(a[i].x) > Image(r.x))
            r.x = a[i].x;
        if (Image(a[i].y) > Image(r.y))
            r.y = a[i].y;
        if (Image(a[i].z) > Image(r.z))
            r.z = a[i].z;
    }
    r.w = 0.0f;
    *out = r;
}

}  // namespace

namespace kit {

const QGSRoutineTable kPlainRoutines = {
    Negate,      Add,           Subtract,    Scale,        Divide,         Length,       Cross,
    Dot,         Normalize,     MatNegate,   MatAdd,       MatSubtract,    MatScale,     MatDeterminant,
    MatInverse,  RotateX,       RotateY,     RotateZ,      Orient,         ReverseOrient, ScaleColumns,
    MultiplyInto, Multiply,     Transform,   TransformArray, ArrayMinimum, ArrayMaximum,
};

QGSRoutineTable g_routines = kPlainRoutines;

void SelectRoutineTable()
{
    if ((g_enabledProcessorTypes & QGS_PROCESSOR_SSE) && HaveSseRoutines()) {
        g_routines = kSseRoutines;
        // Negation of a vector and of a matrix has one form only.
        g_routines.VectorNegate = kPlainRoutines.VectorNegate;
        g_routines.MatrixNegate = kPlainRoutines.MatrixNegate;
    } else {
        g_routines = kPlainRoutines;
    }
}

TransformTables g_transform;

void InitializeTransformTables()
{
    static float storage[4094];
    const long double pi = 3.141592653589793238462643383279502884L;
    g_transform.c4 = double(std::cos(pi / 4));
    g_transform.twoC4 = double(2 * std::cos(pi / 4));
    float* p = storage;
    for (int i = 1; i <= 11; ++i) {
        int n = 1 << i;
        g_transform.t[i] = p;
        for (int k = 0; k < n; ++k)
            p[k] = float(std::cos((2 * k + 1) * pi / (4.0L * n)));
        p += n;
    }
    g_transform.t[0] = nullptr;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            long double a = std::cos((2 * i + 1) * j * pi / 8);
            g_transform.a[i][j] = float(j == 0 ? a * 0.5L : a);
            g_transform.b[i][j] = float(std::cos((2 * j + 1) * i * pi / 8));
        }
}

}  // namespace kit
