// The SSE forms of the vector and matrix routines. Single vectors are read and written as
// three floats; arrays and matrix rows as 16-byte groups.
#include "kit/mathroutines.h"

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>

// Lets these functions use SSE instructions even where the build's base target lacks them, so a
// processor without SSE must never be sent into one.
#define SSE_FN __attribute__((target("sse")))

namespace {

// Reads exactly 12 bytes and leaves lane 3 zero, so whatever w holds stays out of the arithmetic.
SSE_FN inline __m128 Load3(const QGSVector* v)
{
    __m128 xy = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v));
    return _mm_movelh_ps(xy, _mm_load_ss(&v->z));
}
// Writes only x, y and z; the w in memory keeps its value.
SSE_FN inline void Store3(QGSVector* v, __m128 a)
{
    _mm_storel_pi(reinterpret_cast<__m64*>(v), a);
    _mm_store_ss(&v->z, _mm_movehl_ps(a, a));
}
// (x + y) + z of the first three lanes, in lane 0.
SSE_FN inline __m128 Sum3(__m128 a)
{
    __m128 y = _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 1, 1, 1));
    __m128 z = _mm_movehl_ps(a, a);
    // Lanes 1 to 3 still hold those of a, so a caller that needs the sum in every lane must
    // broadcast lane 0.
    return _mm_add_ss(_mm_add_ss(a, y), z);
}
// Lanes 0-2 become (ay bz - az by, az bx - ax bz, ax by - ay bx); (1,0,0) with (0,1,0) gives
// (0,0,1).
SSE_FN inline __m128 CrossOf(__m128 a, __m128 b)
{
    __m128 a1 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    __m128 b2 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    __m128 a2 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    __m128 b1 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    return _mm_sub_ps(_mm_mul_ps(a1, b2), _mm_mul_ps(a2, b1));
}
// All ones in lanes 0-2, zero in lane 3.
SSE_FN inline __m128 Xyz()
{
    float ones;
    std::uint32_t bits = 0xFFFFFFFFu;
    std::memcpy(&ones, &bits, 4);
    return _mm_setr_ps(ones, ones, ones, 0.0f);
}
SSE_FN inline __m128 Row(const QGSMatrix* m, int i) { return _mm_loadu_ps(m->m[i]); }
SSE_FN inline void SetRow(QGSMatrix* m, int i, __m128 r) { _mm_storeu_ps(m->m[i], r); }
SSE_FN inline float First(__m128 a) { return _mm_cvtss_f32(a); }

// Both operands are loaded before the store, so v and w may be the same vector; the same holds for
// Subtract and Cross.
SSE_FN void Add(QGSVector* v, const QGSVector* w) { Store3(v, _mm_add_ps(Load3(v), Load3(w))); }
SSE_FN void Subtract(QGSVector* v, const QGSVector* w) { Store3(v, _mm_sub_ps(Load3(v), Load3(w))); }
SSE_FN void Scale(QGSVector* v, float s) { Store3(v, _mm_mul_ps(Load3(v), _mm_set1_ps(s))); }
SSE_FN void Divide(QGSVector* v, float s) { Store3(v, _mm_div_ps(Load3(v), _mm_set1_ps(s))); }
SSE_FN void Length(float* out, const QGSVector* v)
{
    __m128 a = Load3(v);
    _mm_store_ss(out, _mm_sqrt_ss(Sum3(_mm_mul_ps(a, a))));
}
SSE_FN void Cross(QGSVector* v, const QGSVector* w) { Store3(v, CrossOf(Load3(v), Load3(w))); }
SSE_FN void Dot(float* out, const QGSVector* v, const QGSVector* w)
{
    _mm_store_ss(out, Sum3(_mm_mul_ps(Load3(v), Load3(w))));
}
// (3, 0, 4) has squares summing to 25, so it is divided by 5 into (0.6, 0, 0.8). There is no test
// of the length: a zero vector becomes NaN.
SSE_FN void Normalize(QGSVector* v)
{
    __m128 a = Load3(v);
    __m128 len = _mm_sqrt_ss(Sum3(_mm_mul_ps(a, a)));
    Store3(v, _mm_div_ps(a, _mm_shuffle_ps(len, len, 0)));
}
SSE_FN void MatAdd(QGSMatrix* m, const QGSMatrix* n)
{
    for (int i = 0; i < 3; ++i)
        SetRow(m, i, _mm_add_ps(Row(m, i), Row(n, i)));
}
SSE_FN void MatSubtract(QGSMatrix* m, const QGSMatrix* n)
{
    for (int i = 0; i < 3; ++i)
        SetRow(m, i, _mm_sub_ps(Row(m, i), Row(n, i)));
}
SSE_FN void MatScale(QGSMatrix* m, float s)
{
    __m128 f = _mm_set1_ps(s);
    for (int i = 0; i < 3; ++i)
        SetRow(m, i, _mm_mul_ps(Row(m, i), f));
}
// Rows with the fourth lane cleared.
SSE_FN inline void Rows3(const QGSMatrix* m, __m128* r)
{
    const __m128 mask = Xyz();
    for (int i = 0; i < 3; ++i)
        r[i] = _mm_and_ps(Row(m, i), mask);
}
// The triple product r0 . (r1 x r2): for diag(2, 3, 4) the cross is (12, 0, 0) and the result 24.
SSE_FN void MatDeterminant(float* out, const QGSMatrix* m)
{
    __m128 r[3];
    Rows3(m, r);
    _mm_store_ss(out, Sum3(_mm_mul_ps(r[0], CrossOf(r[1], r[2]))));
}
// Cofactors over the determinant. Every row of m is loaded before d is written, so d may be m. A
// zero determinant is not tested and yields infinities or NaN.
SSE_FN void MatInverse(QGSMatrix* d, const QGSMatrix* m)
{
    __m128 r[3];
    Rows3(m, r);
    __m128 c0 = CrossOf(r[1], r[2]);
    __m128 c1 = CrossOf(r[2], r[0]);
    __m128 c2 = CrossOf(r[0], r[1]);
    __m128 det = Sum3(_mm_mul_ps(r[0], c0));
    det = _mm_shuffle_ps(det, det, 0);
    __m128 c3 = _mm_setzero_ps();
    // The row cross products are the columns of the inverse times the determinant, so they must be
    // transposed before being stored as rows.
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    SetRow(d, 0, _mm_div_ps(c0, det));
    SetRow(d, 1, _mm_div_ps(c1, det));
    SetRow(d, 2, _mm_div_ps(c2, det));
    // The division leaves 0 / det in column 3, which is -0 for a negative determinant and NaN for
    // a zero one.
    d->m[0][3] = d->m[1][3] = d->m[2][3] = 0.0f;
}
// m := m x R, mixing columns 1 and 2: column 1 becomes m1 c - m2 s, column 2 becomes m2 c + m1 s.
// With s = 1 and c = 0 the row (1, 2, 3) turns into (1, -3, 2).
SSE_FN void RotateX(QGSMatrix* m, float s, float c)
{
    const __m128 keep = _mm_setr_ps(1.0f, c, c, 1.0f);
    const __m128 mix = _mm_setr_ps(0.0f, -s, s, 0.0f);
    for (int i = 0; i < 3; ++i) {
        __m128 a = Row(m, i);
        __m128 b = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 2, 0));
        SetRow(m, i, _mm_add_ps(_mm_mul_ps(a, keep), _mm_mul_ps(b, mix)));
    }
}
SSE_FN void RotateY(QGSMatrix* m, float s, float c)
{
    const __m128 keep = _mm_setr_ps(c, 1.0f, c, 1.0f);
    const __m128 mix = _mm_setr_ps(-s, 0.0f, s, 0.0f);
    for (int i = 0; i < 3; ++i) {
        __m128 a = Row(m, i);
        __m128 b = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 1, 2));
        SetRow(m, i, _mm_add_ps(_mm_mul_ps(a, keep), _mm_mul_ps(b, mix)));
    }
}
// Here the lower column takes +s, unlike in RotateX and RotateY: with s = 1 and c = 0 the row (1,
// 2, 3) turns into (2, -1, 3).
SSE_FN void RotateZ(QGSMatrix* m, float s, float c)
{
    const __m128 keep = _mm_setr_ps(c, c, 1.0f, 1.0f);
    const __m128 mix = _mm_setr_ps(s, -s, 0.0f, 0.0f);
    for (int i = 0; i < 3; ++i) {
        __m128 a = Row(m, i);
        __m128 b = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 2, 0, 1));
        SetRow(m, i, _mm_add_ps(_mm_mul_ps(a, keep), _mm_mul_ps(b, mix)));
    }
}
// h = sqrt(dx^2 + dz^2) and L = sqrt(dx^2 + dy^2 + dz^2).
SSE_FN void Lengths(const QGSVector* d, float* h, float* l)
{
    // For d = (3, 12, 4) the squares are 9, 144 and 16, giving h = 5 and L = 13.
    __m128 a = Load3(d);
    __m128 sq = _mm_mul_ps(a, a);
    __m128 xz = _mm_add_ss(sq, _mm_movehl_ps(sq, sq));
    *h = First(_mm_sqrt_ss(xz));
    *l = First(_mm_sqrt_ss(Sum3(sq)));
}
// Starting from the identity, the result takes d to (0, 0, L) under Transform: RotateY's factor
// brings (3, 12, 4) to (0, 12, 5), then RotateX's brings that to (0, 0, 13).
SSE_FN void Orient(QGSMatrix* m, const QGSVector* d)
{
    float h, l;
    Lengths(d, &h, &l);
    if (!kit::IsTiny(l))
        RotateX(m, -d->y / l, h / l);
    // A vertical d has no heading and would divide by zero here; only the tilt is applied then.
    if (!kit::IsTiny(h))
        RotateY(m, -d->x / h, d->z / h);
}
// Undoes Orient: opposite signs in the opposite order, so from the identity (0, 0, L) is taken to
// d.
SSE_FN void ReverseOrient(QGSMatrix* m, const QGSVector* d)
{
    float h, l;
    Lengths(d, &h, &l);
    if (!kit::IsTiny(h))
        RotateY(m, d->x / h, d->z / h);
    if (!kit::IsTiny(l))
        RotateX(m, d->y / l, h / l);
}
SSE_FN void ScaleColumns(QGSMatrix* m, const QGSVector* v)
{
    // The factor 1 leaves column 3 as it was.
    __m128 f = _mm_setr_ps(v->x, v->y, v->z, 1.0f);
    for (int i = 0; i < 3; ++i)
        SetRow(m, i, _mm_mul_ps(Row(m, i), f));
}
SSE_FN void Multiply(QGSMatrix* a, const QGSMatrix* b)
{
    // All of b is held in registers before a is written, so both may be the same matrix.
    __m128 b0 = Row(b, 0), b1 = Row(b, 1), b2 = Row(b, 2);
    __m128 r[3];
    for (int i = 0; i < 3; ++i) {
        __m128 x = _mm_set1_ps(a->m[i][0]);
        __m128 y = _mm_set1_ps(a->m[i][1]);
        __m128 z = _mm_set1_ps(a->m[i][2]);
        r[i] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, b0), _mm_mul_ps(y, b1)), _mm_mul_ps(z, b2));
    }
    for (int i = 0; i < 3; ++i)
        SetRow(a, i, r[i]);
}
SSE_FN void MultiplyInto(const QGSMatrix* a, QGSMatrix* b)
{
    // Multiply overwrites its left operand, so the right factor has to survive in a copy.
    QGSMatrix old = *b;
    *b = *a;
    Multiply(b, &old);
}
// The matrix's columns (rows transposed), fourth lanes zero.
SSE_FN inline void Columns(const QGSMatrix* m, __m128* c)
{
    __m128 r[3];
    Rows3(m, r);
    __m128 r3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r3);
    c[0] = r[0], c[1] = r[1], c[2] = r[2];
}
// Sums the columns weighted by x, y and z; lane 3 of v is not used.
SSE_FN inline __m128 Apply(const __m128* c, __m128 v)
{
    __m128 x = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
    __m128 y = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    __m128 z = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], x), _mm_mul_ps(c[1], y)), _mm_mul_ps(c[2], z));
}
SSE_FN void Transform(const QGSMatrix* m, QGSVector* v)
{
    __m128 c[3];
    Columns(m, c);
    Store3(v, Apply(c, Load3(v)));
}
// Unlike Transform this writes all 16 bytes of each element, w included. dst may equal src, as
// each element is loaded before it is stored; a null offset adds nothing.
SSE_FN void TransformArray(const QGSMatrix* m, QGSVector* dst, const QGSVector* src, const QGSVector* offset,
                           std::uint32_t count)
{
    __m128 c[3];
    Columns(m, c);
    __m128 o = offset ? Load3(offset) : _mm_setzero_ps();
    // Streaming stores fault on unaligned addresses; 16-byte elements keep an aligned dst aligned
    // throughout. The shortest streamed array is 33 vectors, 528 bytes.
    bool stream = !(reinterpret_cast<std::uintptr_t>(dst) & 15) && count > 32;
    for (std::uint32_t i = 0; i < count; ++i) {
        __m128 r = _mm_add_ps(Apply(c, _mm_loadu_ps(&src[i].x)), o);
        if (stream)
            _mm_stream_ps(&dst[i].x, r);
        else
            _mm_storeu_ps(&dst[i].x, r);
    }
    // Streaming stores are weakly ordered; the fence makes them visible to other processors before
    // any later store.
    if (stream)
        _mm_sfence();
}
SSE_FN void ArrayMinimum(QGSVector* out, const QGSVector* a, std::uint32_t count)
{
    // An empty array leaves out untouched.
    if (!count)
        return;
    __m128 r = _mm_loadu_ps(&a[0].x);
    for (std::uint32_t i = 1; i < count; ++i)
        r = _mm_min_ps(r, _mm_loadu_ps(&a[i].x));
    // The w lanes took part in the comparison; the mask discards that result and stores w as zero.
    _mm_storeu_ps(&out->x, _mm_and_ps(r, Xyz()));
}
SSE_FN void ArrayMaximum(QGSVector* out, const QGSVector* a, std::uint32_t count)
{
    if (!count)
        return;
    __m128 r = _mm_loadu_ps(&a[0].x);
    for (std::uint32_t i = 1; i < count; ++i)
        r = _mm_max_ps(r, _mm_loadu_ps(&a[i].x));
    _mm_storeu_ps(&out->x, _mm_and_ps(r, Xyz()));
}

}  // namespace

namespace kit {

// Tells what the build contains, not what the running processor supports.
bool HaveSseRoutines() { return true; }

// Filled by position, so the order must match the struct; entries of equal signature can be
// swapped without a compile error. Slots 0 and 9, the negations, are null and must not be called
// through this table.
const QGSRoutineTable kSseRoutines = {
    nullptr,     Add,           Subtract,     Scale,          Divide,       Length,        Cross,
    Dot,         Normalize,     nullptr,      MatAdd,         MatSubtract,  MatScale,      MatDeterminant,
    MatInverse,  RotateX,       RotateY,      RotateZ,        Orient,       ReverseOrient, ScaleColumns,
    MultiplyInto, Multiply,     Transform,    TransformArray, ArrayMinimum, ArrayMaximum,
};

}  // namespace kit

#else

namespace kit {
bool HaveSseRoutines() { return false; }
// Every slot is null; the definition keeps the symbol available on other architectures.
const QGSRoutineTable kSseRoutines = {};
}  // namespace kit

#endif
